#include "platform/windows/local_volumes.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "platform/windows/api/windows_api.h"
#include "platform/windows/system_folders.h"

namespace quillmere::platform::windows {
namespace {

error::PlatformError unavailable(std::string diagnostic) {
  return error::make_platform_error(error::PlatformErrorCode::OperationFailed, std::move(diagnostic));
}

std::optional<host::VolumeDetails> volume_details(api::LocalDrives& drives, const std::string& root) {
  const auto space = drives.disk_free_space(root);
  if (!space) return std::nullopt;
  const auto label = drives.volume_label(root);
  const std::string drive = root.substr(0, 2);
  host::VolumeDetails volume;
  volume.name = label && !label->empty() ? *label + " (" + drive + ")" : drive;
  volume.mount_point = root;
  volume.total_bytes = space->total;
  volume.available_bytes = std::min(space->free_to_caller, space->total_free);
  volume.used_bytes = space->total > volume.available_bytes ? space->total - volume.available_bytes : 0;
  return volume;
}

}  // namespace

std::expected<std::vector<host::VolumeDetails>, error::PlatformError> windows_local_volumes(
    const api::WindowsApi& windows) {
  if (windows.drives == nullptr) return std::unexpected(unavailable(std::string(kWindowsLocalVolumeUnavailable)));
  const auto letters = windows.drives->logical_drives();
  if (!letters) return std::unexpected(unavailable(std::string(kWindowsLocalVolumeUnavailable)));
  std::vector<host::VolumeDetails> volumes;
  for (int letter = 0; letter < 26; ++letter) {
    if ((*letters & (1u << letter)) == 0) continue;
    const std::string root = std::string(1, static_cast<char>('A' + letter)) + ":\\";
    const auto type = windows.drives->drive_type(root);
    if (type != api::kDriveTypeRemovable && type != api::kDriveTypeFixed) continue;
    if (auto volume = volume_details(*windows.drives, root)) volumes.push_back(std::move(*volume));
  }
  if (volumes.empty()) return std::unexpected(unavailable(std::string(kWindowsLocalVolumeUnavailable)));
  return volumes;
}

std::expected<host::VolumeDetails, error::PlatformError> windows_system_volume(const api::WindowsApi& windows) {
  if (windows.drives == nullptr) return std::unexpected(unavailable(std::string(kWindowsLocalVolumeUnavailable)));
  const auto root = system_drive_root(windows);
  auto volume = volume_details(*windows.drives, root);
  if (!volume) return std::unexpected(unavailable(std::string(kWindowsLocalVolumeUnavailable)));
  return std::move(*volume);
}

}  // namespace quillmere::platform::windows
