#include "platform/host/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <utility>

#include "base/log/log.h"
#include "platform/host/file_system.h"

namespace quillmere::platform::host {

error::PlatformError LockFileError::platform_error() const {
  return error::platform_error_from_io(step == LockFileStep::open ? "open lock file" : "lock file", cause);
}

std::expected<std::optional<LockFile>, LockFileError> LockFile::try_lock(const std::filesystem::path& path,
                                                                         LockMode mode) {
  // A link or pipe at the name is no lock any process of ours holds: it is set aside, so that it
  // neither redirects the lock nor stops the area for good.
  auto opened = open_own_file(path, OwnFileAccess::lock);
  if (!opened) return std::unexpected(LockFileError{LockFileStep::open, std::move(opened.error())});
  if (opened->set_aside) {
    base::log::warn("quillmere_lib::platform", "lock_file_set_aside",
                    {{"path", path.string()}, {"set_aside_path", opened->set_aside->string()}});
  }
  UniqueDescriptor descriptor = std::move(opened->file);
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
