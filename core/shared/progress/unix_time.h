#pragma once

#include <cstdint>

namespace quillmere::core::shared::progress {

// Milliseconds since the Unix epoch from the system clock; 0 when the clock
// reads before 1970.
[[nodiscard]] std::uint64_t current_unix_time_millis() noexcept;

}  // namespace quillmere::core::shared::progress
