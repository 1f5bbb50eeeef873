#pragma once

#include <sys/resource.h>

#include <cstdlib>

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

}  // namespace quillmere::test_support
