#include "platform/host/file_system_time.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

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

// What a file system answers when it makes no unnamed files: EOPNOTSUPP where it lacks them,
// EISDIR on a kernel that does not know the flag, EINVAL where it refuses the combination.
bool makes_no_unnamed_files(int errno_value) {
  return errno_value == EOPNOTSUPP || errno_value == EISDIR || errno_value == EINVAL;
}

std::expected<WallTime, error::IoError> through_named_file(const std::filesystem::path& folder) {
  static std::atomic<std::uint64_t> next{0};
  constexpr int kAttempts = 16;
  int failure = EEXIST;
  for (int attempt = 0; attempt < kAttempts && failure == EEXIST; ++attempt) {
    const auto name = folder / (".quillmere-file-time-" + std::to_string(::getpid()) + "-" +
                                std::to_string(next.fetch_add(1, std::memory_order_relaxed)));
    UniqueDescriptor file(::open(name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, 0600));
    if (!file) {
      failure = errno;
      continue;
    }
    auto stamp = change_time_of(file.get());
    ::unlink(name.c_str());
    return stamp;
  }
  return std::unexpected(error::IoError::from_errno(failure));
}

}  // namespace

std::expected<WallTime, error::IoError> file_system_now(const std::filesystem::path& folder) {
  UniqueDescriptor file(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (file) return change_time_of(file.get());
  const int refused = errno;
  if (!makes_no_unnamed_files(refused)) return std::unexpected(error::IoError::from_errno(refused));
  return through_named_file(folder);
}

}  // namespace quillmere::platform::host
