#pragma once

// Closing processes of the Windows machine the uninstall catalog reads. The running state of an
// application comes from that machine's own process list (tasklist.exe), so a close goes through the
// same machine: its list for the ids and taskkill.exe to ask a process to end, never this host's
// processes, which merely share a name.

#include <cstdint>
#include <vector>

#include "platform/system_resources/process_control.h"
#include "platform/windows/windows_process_snapshot.h"

namespace quillmere::platform::windows {

inline constexpr std::string_view kWindowsProcessCloseCommandId = "windows-process-close";

// The machine's Windows directory and tools, as the installed Windows facilities give them.
[[nodiscard]] WindowsProcessSnapshotSources machine_process_snapshot_sources();

// The listing as a process-control snapshot: each process by its id (the list gives no start time,
// so the id alone is its identity while it runs) and image name, counted as this session's, since
// the listing runs as the user and taskkill refuses what the user may not end.
[[nodiscard]] system_resources::ProcessControlSnapshot windows_process_control_snapshot(
    const std::vector<WindowsListedProcess>& listed);

// A port whose snapshot is the machine's listing and whose close runs "taskkill /PID <id>" (with
// "/F" first when forced): exit code 0 is a request made, 128 a process already gone.
[[nodiscard]] system_resources::ProcessControlPort windows_process_control_port(WindowsProcessSnapshotSources sources);

}  // namespace quillmere::platform::windows
