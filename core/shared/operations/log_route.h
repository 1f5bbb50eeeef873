#pragma once

// Where the coordinator's log lines go. This is a narrow seam: the shared
// logger replaces the default sink once it exists, and tests install their
// own sink to read the lines back.

#include <functional>
#include <string_view>

namespace quillmere::core::shared::operations {

enum class LogLevel { Debug, Info, Warn, Error };

inline constexpr std::string_view kOperationsLogTarget = "quillmere_core::shared::operations";

// Receives (level, target, message); the message is "event key=value ...".
using LogSink = std::function<void(LogLevel, std::string_view, std::string_view)>;

// Installs a sink for every later line; an empty sink restores the default
// (one line on standard error). Returns the previous sink.
LogSink set_log_sink(LogSink sink);

void write_log(LogLevel level, std::string_view message);

}  // namespace quillmere::core::shared::operations
