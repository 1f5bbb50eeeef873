#pragma once

// The monotonic clock a time-out, a wait or a throttle reads, handed to its owner as a function.
// It is the `steady` part of the program's `Clock` (platform/host/clock.h): the program builds one
// with its services and hands the same one to every owner, so that a test moves it instead of
// waiting for it; only a process's start reads the machine's own.

#include <chrono>
#include <functional>

namespace quillmere::platform::host {

using MonotonicTime = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonotonicTime()>;

// The machine's monotonic clock (`machine_clock().steady`); only a process's start calls it.
[[nodiscard]] MonotonicClock machine_monotonic_clock();

}  // namespace quillmere::platform::host
