#pragma once

// The Windows folders the privacy sources start from, looked up on the
// Windows machine in use (the stand-in on Linux) and mapped onto the host
// folders that hold their files.

#include <optional>
#include <string_view>

#include "core/privacy/source_paths.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::core::privacy {

// The known folder as a host path; none when the lookup fails or the folder is on no mapped drive.
[[nodiscard]] std::optional<Path> windows_known_folder(const platform::windows::api::WindowsApi& windows,
                                                       platform::windows::api::KnownFolder folder);
// The folder an environment variable of the machine names, as a host path.
[[nodiscard]] std::optional<Path> windows_environment_folder(const platform::windows::api::WindowsApi& windows,
                                                             std::string_view name);
// "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432" in this order, unset ones passed over.
[[nodiscard]] ProgramFolders windows_program_folders(const platform::windows::api::WindowsApi& windows);
// The file in the Windows System32 folder (WINDIR\System32\<name>) when it is a file.
[[nodiscard]] std::optional<Path> system_executable_path(const platform::windows::api::WindowsApi& windows,
                                                         std::string_view file_name);

}  // namespace quillmere::core::privacy
