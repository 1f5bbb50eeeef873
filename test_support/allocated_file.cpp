#include "test_support/allocated_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace quillmere::test_support {

bool write_allocated_file(const std::filesystem::path& path, std::uint64_t logical, std::uint64_t allocated) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = allocated == 0 || ::posix_fallocate(fd, 0, static_cast<off_t>(allocated)) == 0;
  written = written && ::ftruncate(fd, static_cast<off_t>(logical)) == 0;
  return ::close(fd) == 0 && written;
}

}  // namespace quillmere::test_support
