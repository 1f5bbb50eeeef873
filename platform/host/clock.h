#pragma once

// The program's time, handed to whatever times something as a value: the steady time every
// time-out, throttle and elapsed time is measured on, the wall time records are stamped with, and
// the wait a loop pauses on between its looks. The program builds one `Clock` where it builds its
// services and hands the same one to every owner, so a test moves it instead of waiting for it.
//
// Only `machine_clock()` reads the machine's clocks and sleeps; it is defined in one file, and
// only a process's start (the program's, a helper's, a tool's) calls it. Every other owner takes a
// `Clock` (or one of its parts) as an argument with no default, so a missing clock fails to compile
// instead of reading the machine.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <utility>

#include "platform/host/monotonic_clock.h"

namespace quillmere::platform::host {

using WallTime = std::chrono::system_clock::time_point;
using WallClock = std::function<WallTime()>;
// Waits `duration` of the clock's time, or less once `stop` is asked; true when it waited the whole
// duration, false when the stop ended it early.
using ClockWait = std::function<bool(std::chrono::nanoseconds duration, std::stop_token stop)>;

// A wall time as a file's stamp, and a file's stamp as a wall time: the file system's clock is the
// wall clock on another epoch, and only these convert between them.
[[nodiscard]] inline std::filesystem::file_time_type as_file_time(WallTime time) {
  return std::chrono::time_point_cast<std::filesystem::file_time_type::duration>(std::chrono::file_clock::from_sys(time));
}
[[nodiscard]] inline WallTime as_wall_time(std::filesystem::file_time_type time) {
  return std::chrono::time_point_cast<WallTime::duration>(std::chrono::file_clock::to_sys(time));
}

// No default: an owner that is not handed a clock does not compile.
class Clock {
 public:
  Clock(MonotonicClock steady, WallClock wall, ClockWait wait)
      : steady_(std::move(steady)), wall_(std::move(wall)), wait_(std::move(wait)) {}

  [[nodiscard]] const MonotonicClock& steady() const { return steady_; }
  [[nodiscard]] const WallClock& wall() const { return wall_; }
  [[nodiscard]] MonotonicTime now() const { return steady_(); }
  [[nodiscard]] WallTime wall_now() const { return wall_(); }
  // The wall time in milliseconds since the Unix epoch; 0 before it.
  [[nodiscard]] std::uint64_t unix_ms() const {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(wall_().time_since_epoch()).count();
    return since > 0 ? static_cast<std::uint64_t>(since) : 0;
  }
  // Pauses for `duration` of this clock's time; true unless `stop` ended the pause early.
  bool pause(std::chrono::nanoseconds duration, std::stop_token stop = {}) const {
    return wait_(duration, std::move(stop));
  }
  // The milliseconds since `start` on this clock, never negative.
  [[nodiscard]] std::uint64_t elapsed_ms(MonotonicTime start) const { return host::elapsed_ms(steady_, start); }

 private:
  MonotonicClock steady_;
  WallClock wall_;
  ClockWait wait_;
};

// The longest one block of a wait on the clock lasts in real time before the wait reads the clock
// again: the clock, not the block, says when the time is up, and a clock that is not the machine's
// (a test's) may be moved at any moment.
inline constexpr std::chrono::milliseconds kClockLookSlice{100};

// Waits until `done()` holds or `clock` reaches `deadline`, in slices: `block(slice)` blocks for at
// most `slice` of real time (a notification, a descriptor or an answer may end it sooner), then the
// wait asks `done()` and the clock again. `done()` is asked first, so a wait whose condition holds
// returns at once. True when `done()` held before the deadline.
template <typename Done, typename Block>
bool wait_in_slices(const MonotonicClock& clock, MonotonicTime deadline, Done&& done, Block&& block) {
  while (!done()) {
    const auto now = clock();
    if (now >= deadline) return false;
    block(std::min<std::chrono::nanoseconds>(deadline - now, kClockLookSlice));
  }
  return true;
}

// A slice as poll() takes it: whole milliseconds, rounded up, so that time left never blocks 0 ms.
[[nodiscard]] inline int poll_ms(std::chrono::nanoseconds slice) {
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count());
}

// The machine's clocks and its sleep. Called only where a process starts (the program's start, a
// helper or broker in its own process, a tool); everything it starts is handed the result.
[[nodiscard]] Clock machine_clock();

}  // namespace quillmere::platform::host
