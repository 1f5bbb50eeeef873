#pragma once

// The local volumes of this machine: file systems on local block devices, from the mount table and
// statvfs. The system volume is the one mounted at "/". A folder that is the root of a mount is a
// mount point; scans treat it as a boundary and do not descend into it.

#include <sys/statvfs.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/platform_error.h"
#include "platform/host/volumes.h"

namespace quillmere::platform::linux::volumes {

// One line of /proc/self/mountinfo, with its escapes (\040 for a blank …) decoded.
struct MountInfoEntry {
  std::uint32_t mount_id = 0;
  std::uint32_t parent_id = 0;
  std::uint32_t device_major = 0;
  std::uint32_t device_minor = 0;
  std::string root;  // the folder of the file system that is mounted here ("/" for the whole of it)
  std::filesystem::path mount_point;
  std::string filesystem_type;
  std::string source;
};

// Lines that cannot be read are skipped.
std::vector<MountInfoEntry> parse_mountinfo(std::string_view text);

std::expected<std::vector<MountInfoEntry>, error::PlatformError> read_mountinfo(
    const std::filesystem::path& file = "/proc/self/mountinfo");

// Whether a mount is a file system on a local block device (not a virtual, memory, network, image
// or overlay file system).
bool is_local_block_mount(const MountInfoEntry& entry);

// The local volumes among the mounts: each device and folder once (bind mounts of a volume are not
// volumes of their own), ordered by mount point, so "/" comes first.
std::vector<MountInfoEntry> local_volume_mounts(const std::vector<MountInfoEntry>& mounts);

using host::VolumeDeviceClass;

using LocalVolumeDetails = host::VolumeDetails;

// What a device reports of itself under /sys/dev/block/<major>:<minor>. The host's answer is
// remembered per device for the rest of the process: it does not change while a disk is attached.
VolumeDeviceClass host_volume_device_class(std::uint32_t major, std::uint32_t minor);
VolumeDeviceClass read_volume_device_class(std::uint32_t major, std::uint32_t minor,
                                           const std::filesystem::path& sys_block = "/sys/dev/block");
std::uint64_t concurrency_limit_of(VolumeDeviceClass device_class);

// Total, available and used bytes as `df` shows them: the blocks reserved for
// the super-user are neither available to the user nor used.
struct VolumeSpace {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t used_bytes = 0;
};
VolumeSpace volume_space_of(const struct statvfs& info);

// The details of a mounted volume; fails with the system's error when statvfs fails.
std::expected<LocalVolumeDetails, error::PlatformError> local_volume_details(const MountInfoEntry& mount);

using VolumeDetailsReader =
    std::function<std::expected<LocalVolumeDetails, error::PlatformError>(const MountInfoEntry&)>;

// Every readable local volume, in mount-point order. A volume whose details cannot be read is left
// out; fails with "windows_local_volume_unavailable" when none is left.
std::expected<std::vector<LocalVolumeDetails>, error::PlatformError> list_local_volumes();
std::expected<std::vector<LocalVolumeDetails>, error::PlatformError> list_local_volumes(
    const std::vector<MountInfoEntry>& mounts, const VolumeDetailsReader& details);

// The details of each candidate in order, leaving out those that cannot be read.
std::vector<LocalVolumeDetails> collect_local_volume_details(const std::vector<MountInfoEntry>& candidates,
                                                             const VolumeDetailsReader& details);

// The root of the system volume: "/".
inline constexpr std::string_view kSystemVolumeRoot = "/";

// The volume mounted at "/".
std::expected<LocalVolumeDetails, error::PlatformError> system_volume_details();

// The mount that holds a path (absolute, lexically normal): the one with the longest mount point
// that contains it; the later of two mounts at the same point, since it hides the earlier one.
std::optional<MountInfoEntry> mount_of_path(const std::filesystem::path& path,
                                            const std::vector<MountInfoEntry>& mounts);

// Whether a mount point of the table lies strictly below the folder (absolute).
bool mount_below(const std::filesystem::path& folder, const std::vector<MountInfoEntry>& mounts);

// The mount of a path on this machine, from the current mount table.
std::expected<MountInfoEntry, error::PlatformError> host_mount_of_path(const std::filesystem::path& path);

// True when the folder is the root of a mount: the kernel says so, or it lies on another device than
// its parent. A link is judged as itself, never through its target.
std::expected<bool, error::PlatformError> is_mount_point(const std::filesystem::path& folder);

// A 16-byte identity of a volume: the same device, folder of it and file system type give the same
// identity wherever they are mounted.
using VolumeIdentity = std::array<std::uint8_t, 16>;
VolumeIdentity volume_identity(const MountInfoEntry& mount);

}  // namespace quillmere::platform::linux::volumes
