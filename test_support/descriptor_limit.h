#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <vector>

namespace quillmere::test_support {

// Lowers the soft limit on open descriptors for one scope and puts it back. Only the soft limit:
// the walk raises it once per process, so a test runs one walk before lowering it; keeping the
// hard limit lets the test restore it and remove its tree. For a death test's child, so that the
// rest of the binary keeps its descriptors.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const struct rlimit lowered { limit, saved_.rlim_max };
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) std::abort();
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;

 private:
  struct rlimit saved_ {};
};

// Takes every descriptor the process may still open, but `spare`, for one scope, so that the code
// under test finds none (or only `spare`) to be had. Used under a lowered `DescriptorLimit`.
class TakenDescriptors {
 public:
  explicit TakenDescriptors(std::size_t spare = 0) {
    for (int fd; (fd = ::open("/", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
    for (std::size_t i = 0; i < spare && !taken_.empty(); ++i) {
      ::close(taken_.back());
      taken_.pop_back();
    }
  }
  ~TakenDescriptors() {
    for (const int fd : taken_) ::close(fd);
  }
  TakenDescriptors(const TakenDescriptors&) = delete;
  TakenDescriptors& operator=(const TakenDescriptors&) = delete;

 private:
  std::vector<int> taken_;
};

}  // namespace quillmere::test_support
