#include "platform/host/random_bytes.h"

#include <sys/random.h>

#include <cerrno>

namespace quillmere::platform::host {

std::size_t fill_random_bytes(std::span<unsigned char> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const auto got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

}  // namespace quillmere::platform::host
