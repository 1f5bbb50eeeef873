#pragma once

// The image names of the processes running on a Windows machine, read from the CSV that the
// system's tasklist.exe prints, run as a controlled child process.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/command/controlled_command.h"

namespace quillmere::platform::windows {

struct WindowsProcessSnapshotSources {
  // The Windows directory as a Windows path text, or the lookup's failure message.
  std::function<std::expected<std::string, std::string>()> windows_directory;
  // The program this process can start for a Windows path; nothing when there is none.
  std::function<std::optional<std::filesystem::path>(std::string_view windows_path)> resolve_tool;
  // The clock the machine's tools run on; none: no tool is run.
  std::optional<platform::host::Clock> clock{};
};

inline constexpr std::string_view kWindowsProcessSnapshotCommandId = "windows-process-snapshot";

// The first column of every line, quotes stripped, in output order; empty names are skipped.
std::vector<std::string> parse_tasklist_csv(std::string_view output);

// One listed process: its image name and its process id.
struct WindowsListedProcess {
  std::string image_name;
  std::uint32_t pid = 0;
  friend bool operator==(const WindowsListedProcess&, const WindowsListedProcess&) = default;
};

// The first two columns of every line; a line without a whole decimal id in 1..2^32-1 is skipped,
// since nothing could be asked of its process.
std::vector<WindowsListedProcess> parse_tasklist_csv_processes(std::string_view output);

// The snapshot, or one of the failure texts "windows_process_snapshot_resolve_failed error=…",
// "windows_process_snapshot_capture_failed reason=…", "windows_process_snapshot_failed reason=…"
// and "windows_process_snapshot_failed exit_code=Some(…)".
std::expected<std::vector<std::string>, std::string> capture_windows_process_snapshot(
    const WindowsProcessSnapshotSources& sources, const command::CancellationHook& cancellation);

// The same listing with the process ids, failing with the same texts.
std::expected<std::vector<WindowsListedProcess>, std::string> capture_windows_process_list(
    const WindowsProcessSnapshotSources& sources, const command::CancellationHook& cancellation);

}  // namespace quillmere::platform::windows
