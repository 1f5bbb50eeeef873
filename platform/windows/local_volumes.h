#pragma once

// The local disks of the Windows machine handed in, as its disk listing shows them: the fixed and
// removable drives A: to Z: in letter order, each named by its label and drive ("Data (D:)") or
// its drive alone ("D:"), its mount point the drive's root ("D:\"), its available space the
// smaller of what this user may fill and what is free; and the disk that holds the system
// (SystemDrive, "C:" when it is not set).

#include <expected>
#include <string_view>
#include <vector>

#include "platform/error/platform_error.h"
#include "platform/host/volumes.h"

namespace quillmere::platform::windows::api {
struct WindowsApi;
}  // namespace quillmere::platform::windows::api

namespace quillmere::platform::windows {

inline constexpr std::string_view kWindowsLocalVolumeUnavailable = "windows_local_volume_unavailable";

// A drive whose details cannot be read is left out; fails with "windows_local_volume_unavailable"
// when the drives cannot be listed or none is left.
[[nodiscard]] std::expected<std::vector<host::VolumeDetails>, error::PlatformError> windows_local_volumes(
    const api::WindowsApi& windows);

// The details of the system drive's root, whatever kind of drive it is.
[[nodiscard]] std::expected<host::VolumeDetails, error::PlatformError> windows_system_volume(
    const api::WindowsApi& windows);

}  // namespace quillmere::platform::windows
