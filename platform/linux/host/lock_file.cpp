#include "platform/host/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <utility>

namespace quillmere::platform::host {

error::PlatformError LockFileError::platform_error() const {
  return error::platform_error_from_io(step == LockFileStep::open ? "open lock file" : "lock file", cause);
}

std::expected<std::optional<LockFile>, LockFileError> LockFile::try_lock(const std::filesystem::path& path,
                                                                         LockMode mode) {
  UniqueDescriptor descriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!descriptor) return std::unexpected(LockFileError{LockFileStep::open, error::IoError::from_errno(errno)});
  const int operation = (mode == LockMode::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  while (::flock(descriptor.get(), operation) != 0) {
    const int failure = errno;
    if (failure == EINTR) continue;
    if (failure == EWOULDBLOCK) return std::optional<LockFile>();
    return std::unexpected(LockFileError{LockFileStep::acquire, error::IoError::from_errno(failure)});
  }
  return std::optional<LockFile>(LockFile(std::move(descriptor)));
}

}  // namespace quillmere::platform::host
