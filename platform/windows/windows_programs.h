#pragma once

// Windows programs named by Windows paths ("C:\Windows\System32\tasklist.exe"),
// identified for the controlled child-process runner through the facilities of
// the Windows machine handed in (on Linux the stand-in's tool map and drive map).

#include <expected>
#include <string_view>

#include "platform/command/controlled_command.h"

namespace quillmere::platform::windows::api {
struct WindowsApi;
}  // namespace quillmere::platform::windows::api

namespace quillmere::platform::windows {

// The identity of the program behind a Windows path; InvalidExecutable when no
// program stands behind it or it cannot be identified.
[[nodiscard]] std::expected<command::ControlledExecutable, command::ControlledCommandErrorKind>
identify_windows_program(const api::WindowsApi& windows, std::string_view windows_path);

}  // namespace quillmere::platform::windows
