#include "platform/linux/fs/directory_identities.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/error/io_error.h"

namespace quillmere::platform::linux::fs {

using error::PlatformError;

namespace {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

}  // namespace

std::expected<std::map<std::string, FileIdentity>, PlatformError> read_directory_entry_identities(
    const std::filesystem::path& folder, const CancellationProbe& cancelled) {
  constexpr std::string_view kLabel = "read directory entry identities";
  const auto cancelled_error = [] {
    return error::make_platform_error(error::PlatformErrorCode::UserCancelled,
                                      "directory identity enumeration cancelled");
  };
  if (cancelled && cancelled()) {
    return std::unexpected(cancelled_error());
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(error::platform_error_from_errno(kLabel, errno));
  }
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    const int failure = errno;
    ::close(fd);
    return std::unexpected(error::platform_error_from_errno(kLabel, failure));
  }
  std::map<std::string, FileIdentity> identities;
  while (true) {
    if (cancelled && cancelled()) {
      return std::unexpected(cancelled_error());
    }
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return std::unexpected(error::platform_error_from_errno(kLabel, errno));
      }
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) {
        continue;
      }
      return std::unexpected(error::platform_error_from_errno(kLabel, errno));
    }
    identities.emplace(entry->d_name,
                       FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)});
  }
  return identities;
}

FileSizes platform_file_size_on_disk(const EntryStatus& status) noexcept {
  return {status.size, status.allocated_bytes};
}

}  // namespace quillmere::platform::linux::fs
