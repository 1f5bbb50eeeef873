#pragma once

// The volumes of the host as core sees them: the local ones a disk listing
// shows, and the one the system runs from.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/platform_error.h"

namespace quillmere::platform::host {

enum class VolumeDeviceClass : std::uint8_t { SolidState = 0, Rotational = 1, Removable = 2, Network = 3, Unknown = 4 };

// The name logs and reports give each class: "solid_state", "rotational", "removable", "network", "unknown".
[[nodiscard]] constexpr std::string_view volume_device_class_name(VolumeDeviceClass device_class) noexcept {
  switch (device_class) {
    case VolumeDeviceClass::SolidState:
      return "solid_state";
    case VolumeDeviceClass::Rotational:
      return "rotational";
    case VolumeDeviceClass::Removable:
      return "removable";
    case VolumeDeviceClass::Network:
      return "network";
    case VolumeDeviceClass::Unknown:
      break;
  }
  return "unknown";
}

struct VolumeDetails {
  std::string name;
  std::filesystem::path mount_point;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t used_bytes = 0;
  // How many scan workers the device serves well: 4 for solid state, 2 for rotational, else 1.
  std::uint64_t concurrency_limit = 1;
  VolumeDeviceClass device_class = VolumeDeviceClass::Unknown;
};

// Every readable local volume, in mount-point order; fails when none can be read.
[[nodiscard]] std::expected<std::vector<VolumeDetails>, error::PlatformError> list_local_volumes();
// Whether a mount point (another file system, or a bind mount of the same one)
// lies below `folder`, told from the mount table: removing the folder's tree
// would stop there, or reach into what the mount shows.
[[nodiscard]] std::expected<bool, error::PlatformError> holds_mount_point(const std::filesystem::path& folder);
// The volume the system runs from.
[[nodiscard]] std::expected<VolumeDetails, error::PlatformError> system_volume_details();

}  // namespace quillmere::platform::host
