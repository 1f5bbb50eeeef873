#include "test_support/bind_mount.h"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>

namespace quillmere::test_support {

BindMount::BindMount(const std::filesystem::path& source, const std::filesystem::path& target) : target_(target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0) {
    mounted_ = true;
  } else {
    failure_ = std::string("mount --bind failed: ") + std::strerror(errno);
  }
}

BindMount::~BindMount() {
  // Detached: a test that failed half-way may still hold something open in it.
  if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
}

}  // namespace quillmere::test_support
