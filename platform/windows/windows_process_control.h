#pragma once

// Ending processes of the Windows machine the uninstall catalog reads. The running state of an
// application comes from that machine's own process list (tasklist.exe), so a close goes through the
// same machine: its list for the ids and taskkill.exe to ask a process to end, never this host's
// processes, which merely share a name.

#include <cstdint>

#include "platform/windows/windows_process_snapshot.h"

namespace quillmere::platform::windows::api {
struct WindowsApi;
}  // namespace quillmere::platform::windows::api

namespace quillmere::platform::windows {

inline constexpr std::string_view kWindowsProcessCloseCommandId = "windows-process-close";

// The machine's Windows directory and tools, as its facilities give them; the tools' time-outs are
// measured on `clock` (the program's).
[[nodiscard]] WindowsProcessSnapshotSources machine_process_snapshot_sources(const api::WindowsApi& windows,
                                                                             const host::Clock& clock);

enum class WindowsProcessEndStatus : std::uint8_t {
  requested,    // taskkill answered 0
  gone,         // taskkill found no process with the id (128)
  failed,       // taskkill answered another code, or could not be run
  unavailable,  // the machine has no taskkill
};

struct WindowsProcessEnd {
  WindowsProcessEndStatus status = WindowsProcessEndStatus::failed;
  std::uint32_t exit_code = 0;
};

// Runs "taskkill /PID <id>" (with "/F" first when forced) on the machine.
[[nodiscard]] WindowsProcessEnd end_windows_process(const WindowsProcessSnapshotSources& sources, std::uint32_t pid,
                                                    bool force);

}  // namespace quillmere::platform::windows
