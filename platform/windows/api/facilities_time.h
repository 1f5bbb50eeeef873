#pragma once

// The elapsed times the Windows logic writes to its log, measured on the clock the facilities were
// handed (the program's).

#include <cstdint>

#include "platform/host/clock.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::platform::windows::api {

// The start of a measured span.
[[nodiscard]] inline platform::host::MonotonicTime facilities_now(const WindowsApi& windows) {
  return windows.clock.now();
}

// The milliseconds since `start` on the facilities' clock.
[[nodiscard]] inline std::uint64_t facilities_elapsed_ms(const WindowsApi& windows,
                                                         platform::host::MonotonicTime start) {
  return windows.clock.elapsed_ms(start);
}

}  // namespace quillmere::platform::windows::api
