#include "platform/linux/fs/host_file_system.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace quillmere::platform::linux::fs {

bool EntryStatus::is_directory() const noexcept { return S_ISDIR(mode); }
bool EntryStatus::is_regular_file() const noexcept { return S_ISREG(mode); }
bool EntryStatus::is_symlink() const noexcept { return S_ISLNK(mode); }
std::uint32_t EntryStatus::file_type() const noexcept { return mode & S_IFMT; }
bool EntryStatus::on_block_device() const noexcept { return major(static_cast<dev_t>(identity.device)) != 0; }

std::expected<EntryStatus, int> HostFileSystem::symlink_status(const std::filesystem::path& path) const {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(errno);
  }
  EntryStatus status;
  status.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  status.mode = st.st_mode;
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  status.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return status;
}

std::expected<std::filesystem::path, int> HostFileSystem::current_directory() const {
  std::unique_ptr<char, decltype(&std::free)> text(::getcwd(nullptr, 0), &std::free);
  if (!text) {
    return std::unexpected(errno);
  }
  return std::filesystem::path(text.get());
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
