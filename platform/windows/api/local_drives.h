#pragma once

// The machine's drive letters as its drive calls see them: which letters are present
// (GetLogicalDrives), what kind of drive each is (GetDriveTypeW), its label
// (GetVolumeInformationW) and its space (GetDiskFreeSpaceExW). Roots are written "X:\".

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/windows/api/windows_status.h"

namespace quillmere::platform::windows::api {

// GetDriveTypeW's answers the disk listing tells apart.
inline constexpr std::uint32_t kDriveTypeNoRootDirectory = 1;
inline constexpr std::uint32_t kDriveTypeRemovable = 2;
inline constexpr std::uint32_t kDriveTypeFixed = 3;

struct DriveSpace {
  std::uint64_t total = 0;
  // What this user may fill (a quota can make it less than what is free).
  std::uint64_t free_to_caller = 0;
  std::uint64_t total_free = 0;
};

class LocalDrives {
 public:
  virtual ~LocalDrives() = default;
  // Bit 0 for A: up to bit 25 for Z:.
  [[nodiscard]] virtual WinResult<std::uint32_t> logical_drives() = 0;
  [[nodiscard]] virtual std::uint32_t drive_type(std::string_view root) = 0;
  // Empty when the volume has none.
  [[nodiscard]] virtual WinResult<std::string> volume_label(std::string_view root) = 0;
  [[nodiscard]] virtual WinResult<DriveSpace> disk_free_space(std::string_view root) = 0;
};

}  // namespace quillmere::platform::windows::api
