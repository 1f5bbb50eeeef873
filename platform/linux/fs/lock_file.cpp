#include "platform/linux/fs/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>

#include <utility>

#include "platform/error/io_error.h"

namespace quillmere::platform::linux::fs {

LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) {
    ::close(fd_);  // closing the last descriptor releases the lock
  }
}

std::expected<std::optional<LockFile>, error::PlatformError> LockFile::try_lock(const std::filesystem::path& path,
                                                                                LockMode mode) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return std::unexpected(error::platform_error_from_errno("open lock file", errno));
  }
  LockFile lock(fd);
  const int operation = (mode == LockMode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  while (::flock(fd, operation) != 0) {
    const int failure = errno;
    if (failure == EINTR) {
      continue;
    }
    if (failure == EWOULDBLOCK) {
      return std::optional<LockFile>();
    }
    return std::unexpected(error::platform_error_from_errno("lock file", failure));
  }
  return std::optional<LockFile>(std::move(lock));
}

}  // namespace quillmere::platform::linux::fs
