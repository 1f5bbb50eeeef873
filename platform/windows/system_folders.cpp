#include "platform/windows/system_folders.h"

#include "platform/windows/api/windows_api.h"
#include "platform/windows/windows_paths.h"

namespace quillmere::platform::windows {
namespace {

using error::make_platform_error;
using error::PlatformErrorCode;

void add_unless_listed(const api::WindowsApi& windows, std::vector<std::string>& list, const std::string& path) {
  for (const auto& listed : list) {
    if (windows_paths_equal(windows, listed, path)) return;
  }
  list.push_back(path);
}

}  // namespace

std::expected<std::string, error::PlatformError> known_folder_path(const api::WindowsApi& windows,
                                                                   api::KnownFolder folder, std::string_view label) {
  std::expected<std::string, api::HResult> found = std::unexpected(api::kHResultFileNotFound);
  if (const auto* facilities = windows.system) found = facilities->known_folder_path(folder);
  if (found) return *found;
  return std::unexpected(
      make_platform_error(PlatformErrorCode::OperationFailed,
                          "Windows " + std::string(label) + " lookup failed code=" + std::to_string(found.error())));
}

std::expected<KnownUserDirectories, std::string> known_user_directories(const api::WindowsApi& windows) {
  KnownUserDirectories out;
  auto profile = known_folder_path(windows, api::KnownFolder::Profile, "Profile");
  if (!profile) return std::unexpected("Windows user profile is unavailable");
  auto local = known_folder_path(windows, api::KnownFolder::LocalAppData, "LocalAppData");
  if (!local) return std::unexpected("Windows local application data is unavailable");
  auto roaming = known_folder_path(windows, api::KnownFolder::RoamingAppData, "RoamingAppData");
  if (!roaming) return std::unexpected("Windows roaming application data is unavailable");
  out.user_profile = *profile;
  out.local_app_data = *local;
  out.roaming_app_data = *roaming;
  if (const auto* facilities = windows.system) {
    if (auto temp = facilities->temp_path()) out.temporary_directory = *temp;
  }
  out.application_data_roots.push_back(*local);
  add_unless_listed(windows, out.application_data_roots, *roaming);
  for (const auto* folder : {&*profile, &*roaming, &*local}) add_unless_listed(windows, out.directories, *folder);
  return out;
}

std::expected<std::vector<std::string>, error::PlatformError> program_files_directories(
    const api::WindowsApi& windows) {
  auto program_files = known_folder_path(windows, api::KnownFolder::ProgramFiles, "ProgramFiles");
  if (!program_files) return std::unexpected(program_files.error());
  auto program_files_x86 = known_folder_path(windows, api::KnownFolder::ProgramFilesX86, "ProgramFilesX86");
  if (!program_files_x86) return std::unexpected(program_files_x86.error());
  std::vector<std::string> out{*program_files};
  add_unless_listed(windows, out, *program_files_x86);
  return out;
}

std::expected<std::string, error::PlatformError> windows_directory(const api::WindowsApi& windows) {
  if (const auto* facilities = windows.system) {
    if (auto folder = facilities->windows_directory(); folder && !folder->empty()) {
      return *folder;
    }
  }
  return std::unexpected(
      make_platform_error(PlatformErrorCode::OperationFailed, "Windows system directory lookup failed"));
}

std::string system_drive_root(const api::WindowsApi& windows) {
  std::optional<std::string> drive;
  if (const auto* facilities = windows.system) drive = facilities->environment_variable("SystemDrive");
  return drive.value_or("C:") + "\\";
}

}  // namespace quillmere::platform::windows
