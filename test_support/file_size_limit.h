#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>

namespace quillmere::test_support {

// Lowers, for one scope, the size of file the process may write, so that a write past it fails
// (EFBIG) instead of raising the signal that would end the process; puts both back after.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    const struct rlimit lowered { bytes, saved_.rlim_max };
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) std::abort();
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  void (*handler_)(int);
  struct rlimit saved_ {};
};

}  // namespace quillmere::test_support
