#pragma once

// One entry point for the scan modules' log lines, so that tests can read
// what a scan logged.

#include <functional>
#include <string>
#include <string_view>

namespace quillmere::core::filesystem {

enum class ScanLogLevel { debug, info, warn, error };

// `line` is the event name followed by its key=value pairs.
void scan_log(ScanLogLevel level, std::string_view target, std::string_view line);

// Error texts and paths in log lines are cut to 8,192 characters and marked.
[[nodiscard]] std::string bounded_log_text(std::string_view text);

// Test hook: every line is also handed to the observer while it is set.
using ScanLogObserver = std::function<void(ScanLogLevel, std::string_view target, std::string_view line)>;
void set_scan_log_observer(ScanLogObserver observer);

}  // namespace quillmere::core::filesystem
