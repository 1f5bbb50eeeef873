#include "core/filesystem/permanent_delete/deletion_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

namespace quillmere::core::filesystem::permanent_delete {
namespace {

EntryStatus status_from_stat(const struct stat& st) {
  EntryStatus status;
  status.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  status.mode = st.st_mode;
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.allocated_bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
  status.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  status.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return status;
}

// The directory to look the entry up in, and the name to look up.
int lookup_directory(const EntryRef& entry) { return entry.parent != nullptr ? entry.parent->descriptor() : AT_FDCWD; }
const char* lookup_name(const EntryRef& entry, std::string& storage) {
  if (entry.parent == nullptr) return entry.path.c_str();
  storage.assign(entry.name);
  return storage.c_str();
}

class HostDirectoryStream final : public DirectoryStream {
 public:
  HostDirectoryStream(DIR* directory, FileIdentity identity) : directory_(directory), identity_(identity) {}
  ~HostDirectoryStream() override { ::closedir(directory_); }
  HostDirectoryStream(const HostDirectoryStream&) = delete;
  HostDirectoryStream& operator=(const HostDirectoryStream&) = delete;

  std::expected<std::optional<std::string>, int> next() override {
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(directory_);
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(errno);
        return std::optional<std::string>();
      }
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      switch (entry->d_type) {
        case DT_REG:
          last_kind_ = ListedKind::file;
          break;
        case DT_LNK:
          last_kind_ = ListedKind::link;
          break;
        case DT_DIR:
          last_kind_ = ListedKind::directory;
          break;
        default:
          last_kind_ = ListedKind::unknown;
      }
      return std::optional<std::string>(entry->d_name);
    }
  }
  ListedKind last_kind() const override { return last_kind_; }
  FileIdentity identity() const override { return identity_; }
  int descriptor() const override { return ::dirfd(directory_); }

 private:
  DIR* directory_;
  ListedKind last_kind_ = ListedKind::unknown;
  FileIdentity identity_;
};

class HostDeletionFileSystem final : public DeletionFileSystem {};

}  // namespace

OpenedEntry& OpenedEntry::operator=(OpenedEntry&& other) noexcept {
  if (this != &other) {
    close();
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

void OpenedEntry::close() noexcept {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

std::expected<EntryStatus, int> DeletionFileSystem::status(const EntryRef& entry) const {
  std::string name;
  struct stat st {};
  if (::fstatat(lookup_directory(entry), lookup_name(entry, name), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errno);
  }
  return status_from_stat(st);
}

std::expected<std::unique_ptr<DirectoryStream>, int> DeletionFileSystem::open_directory(const EntryRef& entry) const {
  std::string name;
  const int descriptor =
      ::openat(lookup_directory(entry), lookup_name(entry, name), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(descriptor, &st) != 0) {
    const int error = errno;
    ::close(descriptor);
    return std::unexpected(error);
  }
  DIR* directory = ::fdopendir(descriptor);
  if (directory == nullptr) {
    const int error = errno;
    ::close(descriptor);
    return std::unexpected(error);
  }
  return std::make_unique<HostDirectoryStream>(
      directory, FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
}

std::expected<void, int> DeletionFileSystem::remove(const EntryRef& entry, bool directory) const {
  std::string name;
  if (::unlinkat(lookup_directory(entry), lookup_name(entry, name), directory ? AT_REMOVEDIR : 0) != 0) {
    return std::unexpected(errno);
  }
  return {};
}

std::expected<OpenedEntry, int> DeletionFileSystem::open_entry(const std::filesystem::path& path) const {
  const int descriptor = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return std::unexpected(errno);
  return OpenedEntry(descriptor);
}

std::expected<EntryStatus, int> DeletionFileSystem::status_of(const OpenedEntry& entry) const {
  struct stat st {};
  if (::fstat(entry.descriptor(), &st) != 0) return std::unexpected(errno);
  return status_from_stat(st);
}

std::expected<void, int> DeletionFileSystem::create_directory(const std::filesystem::path& path) const {
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> DeletionFileSystem::rename_no_replace(const std::filesystem::path& from,
                                                               const std::filesystem::path& to) const {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL) return std::unexpected(errno);
  // A file system without the no-replace flag: check, then rename. The window
  // between the two is as small as the host allows.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return std::unexpected(EEXIST);
  if (errno != ENOENT) return std::unexpected(errno);
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  return {};
}

const DeletionFileSystem& host_deletion_file_system() {
  static const HostDeletionFileSystem host;
  return host;
}

unsigned deletion_processor_count() noexcept {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : count;
}

}  // namespace quillmere::core::filesystem::permanent_delete
