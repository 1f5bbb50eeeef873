#pragma once

// How many descriptors the process may hold at once, so that a wide walk can
// size itself to what it will be allowed to open.

#include <cstddef>

namespace quillmere::platform::host {

// The current soft limit on open descriptors; SIZE_MAX when there is none or
// it cannot be read.
[[nodiscard]] std::size_t open_descriptor_limit() noexcept;

}  // namespace quillmere::platform::host
