#pragma once

// The scan modules' log lines go to the process log through here; tests read
// them from the process log like any other line.

#include <string>
#include <string_view>

namespace quillmere::core::filesystem {

enum class ScanLogLevel { debug, info, warn, error };

// The `platform` value of scan log lines: the host whose file systems are read.
// Lines of the Windows change-journal logic name their own platform.
inline constexpr std::string_view kScanLogPlatform = "linux";

// The `platform` of a line that names the strategy a root was read with: a
// Windows strategy (a drive's file layout, under the Windows switch) read that
// machine's drive, so the line says windows.
[[nodiscard]] constexpr std::string_view scan_log_platform_of(std::string_view strategy) noexcept {
  return strategy.starts_with("windows_") ? std::string_view("windows") : kScanLogPlatform;
}

// `line` is the event name followed by its key=value pairs.
void scan_log(ScanLogLevel level, std::string_view target, std::string_view line);

}  // namespace quillmere::core::filesystem
