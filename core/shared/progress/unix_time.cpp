#include "core/shared/progress/unix_time.h"

#include <chrono>

namespace quillmere::core::shared::progress {

std::uint64_t current_unix_time_millis() noexcept {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

}  // namespace quillmere::core::shared::progress
