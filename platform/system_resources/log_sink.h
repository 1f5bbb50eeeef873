#pragma once

// The platform layer cannot reach the application's logger (it sits above this layer), so platform
// code hands its log events to a sink that the application installs at start-up. Until one is
// installed, events are dropped.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::platform::system_resources {

enum class LogLevel { Debug, Info, Warning, Error };

using LogField = std::pair<std::string, std::string>;
using LogSink = std::function<void(LogLevel level, std::string_view target, std::string_view event,
                                   const std::vector<LogField>& fields)>;

// Replaces the sink for the whole process; an empty function drops events again. Returns the previous sink.
LogSink set_platform_log_sink(LogSink sink);

// Values longer than 8,192 characters are cut and marked, so one huge stderr capture or path cannot
// flood the log.
void emit_platform_log(LogLevel level, std::string_view target, std::string_view event, std::vector<LogField> fields);

}  // namespace quillmere::platform::system_resources
