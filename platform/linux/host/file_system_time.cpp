#include "platform/host/file_system_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host/descriptor.h"

namespace quillmere::platform::host {
namespace {

WallTime change_time(const struct stat& status) {
  const auto since_epoch =
      std::chrono::seconds(status.st_ctim.tv_sec) + std::chrono::nanoseconds(status.st_ctim.tv_nsec);
  return WallTime(std::chrono::duration_cast<WallTime::duration>(since_epoch));
}

std::expected<WallTime, error::IoError> change_time_of(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return std::unexpected(error::IoError::from_errno(errno));
  return change_time(status);
}

}  // namespace

std::expected<WallTime, error::IoError> file_system_now(const std::filesystem::path& folder) {
  // Only an unnamed file: a named one would change the folder (a user's folder, whose own stamps
  // the caller may judge) and be left behind by a process ended before it removed it.
  UniqueDescriptor file(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(error::IoError::from_errno(errno));
  return change_time_of(file.get());
}

}  // namespace quillmere::platform::host
