#pragma once

// The folders of the Windows machine handed in that the Windows logic asks for,
// with the failure texts its log lines and errors carry. A machine without
// system facilities answers every lookup as failed.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/platform_error.h"
#include "platform/windows/api/windows_system.h"

namespace quillmere::platform::windows::api {
struct WindowsApi;
}  // namespace quillmere::platform::windows::api

namespace quillmere::platform::windows {

// A known folder, or OperationFailed "Windows <label> lookup failed code=<HRESULT as a signed number>".
[[nodiscard]] std::expected<std::string, error::PlatformError> known_folder_path(const api::WindowsApi& windows,
                                                                                 api::KnownFolder folder,
                                                                                 std::string_view label);

struct KnownUserDirectories {
  std::string user_profile;
  std::string local_app_data;
  std::string roaming_app_data;
  // The user's temporary folder as Windows gives it (with its trailing "\"), when it can be read.
  std::optional<std::string> temporary_directory;
  // The local folder, then the roaming folder unless it is the same path.
  std::vector<std::string> application_data_roots;
  // The profile, roaming and local folders, without repeats.
  std::vector<std::string> directories;
};

// The profile, local and roaming folders are asked in this order; the first
// missing one decides the failure: "Windows user profile is unavailable",
// "Windows local application data is unavailable", "Windows roaming application data is unavailable".
[[nodiscard]] std::expected<KnownUserDirectories, std::string> known_user_directories(const api::WindowsApi& windows);

// Program Files, then Program Files (x86) unless it is the same folder; a
// failed lookup fails the call as known_folder_path does.
[[nodiscard]] std::expected<std::vector<std::string>, error::PlatformError> program_files_directories(
    const api::WindowsApi& windows);

// The Windows directory, or OperationFailed "Windows system directory lookup failed".
[[nodiscard]] std::expected<std::string, error::PlatformError> windows_directory(const api::WindowsApi& windows);

// The value of SystemDrive ("C:" when it is not set) followed by "\".
[[nodiscard]] std::string system_drive_root(const api::WindowsApi& windows);

}  // namespace quillmere::platform::windows
