#include "platform/linux/volumes/volumes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <set>

#include "blake3.h"
#include "platform/error/io_error.h"
#include "platform/linux/processes/proc_text.h"

namespace quillmere::platform::linux::volumes {
namespace {

namespace fs = std::filesystem;
using error::PlatformError;
using processes::parse_decimal;
using processes::split_fields;

// The kernel writes blank, tab, newline and backslash in paths as three octal digits after "\".
std::string decode_octal_escapes(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t index = 0; index < text.size(); ++index) {
    if (text[index] == '\\' && index + 3 < text.size() &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                    text.begin() + static_cast<std::ptrdiff_t>(index) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      decoded.push_back(
          static_cast<char>((text[index + 1] - '0') * 64 + (text[index + 2] - '0') * 8 + (text[index + 3] - '0')));
      index += 3;
    } else {
      decoded.push_back(text[index]);
    }
  }
  return decoded;
}

std::optional<std::string> read_first_line(const fs::path& path) {
  std::ifstream stream(path);
  std::string line;
  if (!stream || !std::getline(stream, line)) return std::nullopt;
  return line;
}

// The label a file system was given, found through the udev links when they exist.
std::optional<std::string> volume_label(const MountInfoEntry& mount) {
  std::error_code error;
  const auto device = fs::canonical(mount.source, error);
  if (error) return std::nullopt;
  for (fs::directory_iterator entries("/dev/disk/by-label", error), end; !error && entries != end;
       entries.increment(error)) {
    std::error_code ignored;
    if (fs::canonical(entries->path(), ignored) == device && !ignored) {
      return decode_octal_escapes(entries->path().filename().native());
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<MountInfoEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountInfoEntry> entries;
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    const auto line_end = std::min(text.find('\n', line_start), text.size());
    const auto fields = split_fields(text.substr(line_start, line_end - line_start));
    line_start = line_end + 1;
    // id parent major:minor root mount-point options [optional fields…] - type source super-options
    const auto separator = std::find(fields.begin(), fields.end(), "-");
    if (fields.size() < 6 || separator == fields.end() || separator - fields.begin() < 6 ||
        fields.end() - separator < 3) {
      continue;
    }
    const auto colon = fields[2].find(':');
    const auto id = parse_decimal<std::uint32_t>(fields[0]);
    const auto parent = parse_decimal<std::uint32_t>(fields[1]);
    const auto major = parse_decimal<std::uint32_t>(fields[2].substr(0, colon));
    const auto minor =
        colon == std::string_view::npos ? std::nullopt : parse_decimal<std::uint32_t>(fields[2].substr(colon + 1));
    if (!id || !parent || !major || !minor) continue;
    entries.push_back(MountInfoEntry{*id, *parent, *major, *minor, decode_octal_escapes(fields[3]),
                                     fs::path(decode_octal_escapes(fields[4])), decode_octal_escapes(separator[1]),
                                     decode_octal_escapes(separator[2])});
  }
  return entries;
}

std::expected<std::vector<MountInfoEntry>, PlatformError> read_mountinfo(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  if (!stream) return std::unexpected(error::platform_error_from_errno("read mount table", errno));
  const std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  return parse_mountinfo(text);
}

bool is_local_block_mount(const MountInfoEntry& entry) {
  // File systems made for disks; image (squashfs, iso9660), memory, virtual, overlay and network
  // file systems are not volumes a user reclaims space on.
  static const std::set<std::string, std::less<>> disk_filesystems{
      "bcachefs", "btrfs",  "exfat", "ext2",  "ext3",     "ext4", "f2fs", "fuseblk", "hfsplus",
      "jfs",      "nilfs2", "ntfs",  "ntfs3", "reiserfs", "udf",  "vfat", "xfs"};
  return entry.source.starts_with("/dev/") && disk_filesystems.contains(entry.filesystem_type);
}

std::vector<MountInfoEntry> local_volume_mounts(const std::vector<MountInfoEntry>& mounts) {
  std::vector<MountInfoEntry> volumes;
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::string>> seen_sources;
  std::set<fs::path> seen_points;
  // A later mount at the same point hides the earlier one: walk from the end.
  for (auto entry = mounts.rbegin(); entry != mounts.rend(); ++entry) {
    if (!seen_points.insert(entry->mount_point).second) continue;
    if (!is_local_block_mount(*entry)) continue;
    volumes.push_back(*entry);
  }
  std::sort(volumes.begin(), volumes.end(),
            [](const auto& a, const auto& b) { return a.mount_point.native() < b.mount_point.native(); });
  // The first mount (by mount point) of a device folder is the volume; further ones are bind mounts.
  std::erase_if(volumes, [&](const MountInfoEntry& entry) {
    return !seen_sources.emplace(entry.device_major, entry.device_minor, entry.root).second;
  });
  // A folder of a volume bound elsewhere shows part of a volume already listed, with its figures:
  // it is no second disk. Separate roots of one device (file-system subvolumes) stay apart.
  const auto inside = [](const std::string& root, const std::string& outer) {
    if (outer == "/") return root != "/";
    return root.size() > outer.size() && root.starts_with(outer) && root[outer.size()] == '/';
  };
  const auto all = volumes;
  std::erase_if(volumes, [&](const MountInfoEntry& entry) {
    return std::any_of(all.begin(), all.end(), [&](const MountInfoEntry& other) {
      return other.device_major == entry.device_major && other.device_minor == entry.device_minor &&
             inside(entry.root, other.root);
    });
  });
  return volumes;
}

VolumeDeviceClass read_volume_device_class(std::uint32_t major, std::uint32_t minor, const fs::path& sys_block) {
  std::error_code error;
  fs::path device = fs::canonical(sys_block / (std::to_string(major) + ":" + std::to_string(minor)), error);
  if (error) return VolumeDeviceClass::Unknown;
  // A partition's queue and removable flag belong to its disk.
  if (fs::exists(device / "partition", error)) device = device.parent_path();
  if (read_first_line(device / "removable") == "1") return VolumeDeviceClass::Removable;
  const auto rotational = read_first_line(device / "queue" / "rotational");
  if (rotational == "0") return VolumeDeviceClass::SolidState;
  if (rotational == "1") return VolumeDeviceClass::Rotational;
  return VolumeDeviceClass::Unknown;
}

// Read each time: two small sysfs files, and a device number can be reused by another device.
VolumeDeviceClass host_volume_device_class(std::uint32_t major, std::uint32_t minor) {
  return read_volume_device_class(major, minor);
}

std::uint64_t concurrency_limit_of(VolumeDeviceClass device_class) {
  switch (device_class) {
    case VolumeDeviceClass::SolidState:
      return 4;
    case VolumeDeviceClass::Rotational:
      return 2;
    default:
      return 1;
  }
}

VolumeSpace volume_space_of(const struct statvfs& info) {
  const std::uint64_t unit = info.f_frsize != 0 ? info.f_frsize : info.f_bsize;
  const std::uint64_t blocks = info.f_blocks;
  const std::uint64_t free_blocks = std::min<std::uint64_t>(info.f_bfree, blocks);
  VolumeSpace space;
  space.total_bytes = blocks * unit;
  space.available_bytes = std::min<std::uint64_t>(info.f_bavail, free_blocks) * unit;
  space.used_bytes = (blocks - free_blocks) * unit;
  return space;
}

std::expected<LocalVolumeDetails, PlatformError> local_volume_details(const MountInfoEntry& mount) {
  struct statvfs info {};
  if (::statvfs(mount.mount_point.c_str(), &info) != 0) {
    return std::unexpected(error::platform_error_from_errno("read volume space", errno));
  }
  LocalVolumeDetails details;
  const auto label = volume_label(mount);
  details.name =
      label && !label->empty() ? *label + " (" + mount.mount_point.string() + ")" : mount.mount_point.string();
  details.mount_point = mount.mount_point;
  const VolumeSpace space = volume_space_of(info);
  details.total_bytes = space.total_bytes;
  details.available_bytes = space.available_bytes;
  details.used_bytes = space.used_bytes;
  details.device_class = host_volume_device_class(mount.device_major, mount.device_minor);
  details.concurrency_limit = concurrency_limit_of(details.device_class);
  return details;
}

std::vector<LocalVolumeDetails> collect_local_volume_details(const std::vector<MountInfoEntry>& candidates,
                                                             const VolumeDetailsReader& details) {
  std::vector<LocalVolumeDetails> volumes;
  for (const auto& candidate : candidates) {
    if (auto read = details(candidate)) volumes.push_back(std::move(*read));
  }
  return volumes;
}

std::expected<std::vector<LocalVolumeDetails>, PlatformError> list_local_volumes() {
  const auto mounts = read_mountinfo();
  if (!mounts) {
    return std::unexpected(
        error::make_platform_error(error::PlatformErrorCode::OperationFailed, mounts.error().diagnostic));
  }
  return list_local_volumes(*mounts, local_volume_details);
}

std::expected<std::vector<LocalVolumeDetails>, PlatformError> list_local_volumes(
    const std::vector<MountInfoEntry>& mounts, const VolumeDetailsReader& details) {
  auto volumes = collect_local_volume_details(local_volume_mounts(mounts), details);
  if (volumes.empty()) {
    return std::unexpected(
        error::make_platform_error(error::PlatformErrorCode::OperationFailed, "windows_local_volume_unavailable"));
  }
  return volumes;
}

std::expected<LocalVolumeDetails, PlatformError> system_volume_details() {
  const auto failed = [](std::string text) {
    return std::unexpected(error::make_platform_error(error::PlatformErrorCode::OperationFailed, std::move(text)));
  };
  const auto mounts = read_mountinfo();
  if (!mounts) return failed(mounts.error().diagnostic);
  const auto root = mount_of_path(fs::path(kSystemVolumeRoot), *mounts);
  if (!root) return failed("system volume is not mounted");
  auto details = local_volume_details(*root);
  if (!details) return failed(details.error().diagnostic);
  return details;
}

std::optional<MountInfoEntry> mount_of_path(const fs::path& path, const std::vector<MountInfoEntry>& mounts) {
  const std::string text = path.lexically_normal().native();
  std::optional<MountInfoEntry> best;
  for (const auto& mount : mounts) {
    std::string point = mount.mount_point.native();
    const bool contains = point == "/" || text == point || (text.starts_with(point) && text[point.size()] == '/');
    if (!contains) continue;
    if (!best || point.size() >= best->mount_point.native().size()) best = mount;
  }
  return best;
}

bool mount_below(const fs::path& folder, const std::vector<MountInfoEntry>& mounts) {
  std::string text = folder.lexically_normal().native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return std::any_of(mounts.begin(), mounts.end(), [&](const MountInfoEntry& mount) {
    const std::string& point = mount.mount_point.native();
    return point.size() > text.size() && point.starts_with(text) && (text == "/" || point[text.size()] == '/');
  });
}

std::expected<MountInfoEntry, PlatformError> host_mount_of_path(const fs::path& path) {
  if (!path.is_absolute()) {
    return std::unexpected(error::make_platform_error(error::PlatformErrorCode::InvalidPath, "path must be absolute"));
  }
  const auto mounts = read_mountinfo();
  if (!mounts) return std::unexpected(mounts.error());
  auto mount = mount_of_path(path, *mounts);
  if (!mount) {
    return std::unexpected(
        error::make_platform_error(error::PlatformErrorCode::InvalidPath, "path is on no mounted volume"));
  }
  return std::move(*mount);
}

std::expected<bool, PlatformError> is_mount_point(const fs::path& folder) {
  struct statx info {};
  if (::statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &info) != 0) {
    return std::unexpected(error::platform_error_from_errno("inspect mount point", errno));
  }
  if ((info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
  // Older kernels: compare the device with the parent's.
  const auto parent = folder.parent_path().empty() ? fs::path(".") : folder.parent_path();
  struct stat own {};
  struct stat above {};
  if (::lstat(folder.c_str(), &own) != 0 || ::stat((parent / ".").c_str(), &above) != 0) {
    return std::unexpected(error::platform_error_from_errno("inspect mount point", errno));
  }
  return own.st_dev != above.st_dev || (own.st_ino == above.st_ino && own.st_dev == above.st_dev);
}

VolumeIdentity volume_identity(const MountInfoEntry& mount) {
  const std::string text = "device=" + std::to_string(mount.device_major) + ":" + std::to_string(mount.device_minor) +
                           "\nroot=" + mount.root + "\ntype=" + mount.filesystem_type;
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, text.data(), text.size());
  VolumeIdentity identity{};
  blake3_hasher_finalize(&hasher, identity.data(), identity.size());
  return identity;
}

}  // namespace quillmere::platform::linux::volumes
