#pragma once

// The monotonic clock a time-out, a wait or a throttle reads, handed to its owner as a function.
// The program builds one with its services and hands the same one to every owner, so that a test
// moves it instead of waiting for it; only a caller outside the program (a tool, or a helper or
// broker in its own process) reads the machine's own.

#include <chrono>
#include <functional>

namespace quillmere::platform::host {

using MonotonicTime = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonotonicTime()>;

// The machine's monotonic clock.
[[nodiscard]] inline MonotonicClock machine_monotonic_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace quillmere::platform::host
