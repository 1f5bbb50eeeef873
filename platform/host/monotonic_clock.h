#pragma once

// The monotonic clock a time-out, a wait or a throttle reads, handed to its owner as a function.
// It is the `steady` part of the program's `Clock` (platform/host/clock.h): the program builds one
// with its services and hands the same one to every owner, so that a test moves it instead of
// waiting for it; only a process's start reads the machine's own.

#include <chrono>
#include <cstdint>
#include <functional>

namespace quillmere::platform::host {

using MonotonicTime = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonotonicTime()>;

// The whole milliseconds from `start` to `end`, never negative: the elapsed time a log line or a
// record gives.
[[nodiscard]] inline std::uint64_t elapsed_ms(MonotonicTime start, MonotonicTime end) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The same from `start` to the clock's now.
[[nodiscard]] inline std::uint64_t elapsed_ms(const MonotonicClock& clock, MonotonicTime start) {
  return elapsed_ms(start, clock());
}

// The machine's monotonic clock (`machine_clock().steady`); only a process's start calls it.
[[nodiscard]] MonotonicClock machine_monotonic_clock();

}  // namespace quillmere::platform::host
