#pragma once

// The scan modules' log lines go to the process log through here, so that
// tests can read what a scan logged.

#include <functional>
#include <string>
#include <string_view>

namespace quillmere::core::filesystem {

enum class ScanLogLevel { debug, info, warn, error };

// The `platform` value of scan log lines: the host whose file systems are read.
// Lines of the Windows change-journal logic name their own platform.
inline constexpr std::string_view kScanLogPlatform = "linux";

// `line` is the event name followed by its key=value pairs.
void scan_log(ScanLogLevel level, std::string_view target, std::string_view line);

// Test hook: every line is also handed to the observer while it is set.
using ScanLogObserver = std::function<void(ScanLogLevel, std::string_view target, std::string_view line)>;
void set_scan_log_observer(ScanLogObserver observer);

}  // namespace quillmere::core::filesystem
