#pragma once

#include <functional>
#include <string_view>

namespace quillmere::desktop {

enum class LogLevel { Trace = 1, Debug = 2, Info = 3, Warn = 4, Error = 5 };

// Where the host's own log lines go; the program points this at its logger at start. Until
// then lines are dropped. `target` is the module path of the line's origin.
using LogSink = std::function<void(LogLevel level, std::string_view target, std::string_view message)>;
void set_log_sink(LogSink sink);
void log_line(LogLevel level, std::string_view target, std::string_view message);

}  // namespace quillmere::desktop
