#include "platform/linux/fs/host_file_system.h"

#include "platform/linux/fs/stat_metadata.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace quillmere::platform::linux::fs {

std::expected<EntryStatus, int> HostFileSystem::symlink_status(const std::filesystem::path& path) const {
  auto st = read_statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
  if (!st) return std::unexpected(st.error());
  return entry_status_from_statx(*st);
}

std::expected<std::filesystem::path, int> HostFileSystem::current_directory() const {
  std::unique_ptr<char, decltype(&std::free)> text(::getcwd(nullptr, 0), &std::free);
  if (!text) {
    return std::unexpected(errno);
  }
  return std::filesystem::path(text.get());
}

std::expected<std::uint64_t, int> HostFileSystem::file_system_type(const std::filesystem::path& path) const {
  struct statfs info {};
  if (::statfs(path.c_str(), &info) != 0) {
    return std::unexpected(errno);
  }
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(info.f_type));
}

bool is_foreign_file_system(std::uint64_t type) noexcept {
  switch (type) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case CEPH_SUPER_MAGIC:
    case CODA_SUPER_MAGIC:
    case V9FS_MAGIC:
    case FUSE_SUPER_MAGIC:
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEVPTS_SUPER_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case BPF_FS_MAGIC:
      return true;
    default:
      return false;
  }
}

std::expected<std::filesystem::path, int> HostFileSystem::canonical(const std::filesystem::path& path) const {
  std::unique_ptr<char, decltype(&std::free)> text(::realpath(path.c_str(), nullptr), &std::free);
  if (!text) {
    return std::unexpected(errno);
  }
  return std::filesystem::path(text.get());
}

const HostFileSystem& host_file_system() {
  static const HostFileSystem host;
  return host;
}

}  // namespace quillmere::platform::linux::fs
