#pragma once

// Counters of bytes and items add up values read from the disk, which can be anything: a sum
// that would wrap is held at the largest value instead, so a count can never fall back.

#include <cstdint>
#include <limits>

namespace quillmere::base::numeric {

// a + b, held at the largest 64-bit value.
[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// a - b, held at zero.
[[nodiscard]] constexpr std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) noexcept {
  return a > b ? a - b : 0;
}

}  // namespace quillmere::base::numeric
