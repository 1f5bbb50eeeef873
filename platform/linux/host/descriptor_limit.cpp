#include "platform/host/descriptor_limit.h"

#include <sys/resource.h>

#include <cstdint>
#include <limits>

namespace quillmere::platform::host {

std::size_t open_descriptor_limit() noexcept {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace quillmere::platform::host
