#include "platform/host/volumes.h"

#include "platform/linux/volumes/volumes.h"

namespace quillmere::platform::host {

std::expected<std::vector<VolumeDetails>, error::PlatformError> list_local_volumes() {
  return linux::volumes::list_local_volumes();
}

std::expected<bool, error::PlatformError> holds_mount_point(const std::filesystem::path& folder) {
  const auto mounts = linux::volumes::read_mountinfo();
  if (!mounts) return std::unexpected(mounts.error());
  return linux::volumes::mount_below(folder, *mounts);
}

std::expected<VolumeDetails, error::PlatformError> system_volume_details() {
  return linux::volumes::system_volume_details();
}

}  // namespace quillmere::platform::host
