#pragma once

#include <sys/stat.h>

namespace quillmere::test_support {

// Sets the process's umask for one test and puts the previous one back. Umask 000 is what shows
// a file or folder created without an explicit mode: it then comes out open to everyone.
class ScopedUmask {
 public:
  explicit ScopedUmask(::mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  ::mode_t previous_;
};

}  // namespace quillmere::test_support
