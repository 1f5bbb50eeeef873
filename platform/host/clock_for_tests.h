#pragma once

// The program's `Clock` for a test: steady and wall time stand still until the test moves them, and
// a pause moves the steady time on by what it was asked to wait and returns at once (a stop asked
// before it ends it unmoved). A loop that looks, pauses and looks again thus runs to its deadline
// without waiting, and a test decides when a time-out has passed.

#include <chrono>

#include "platform/host/clock.h"
#include "test_support/fake_clock.h"

namespace quillmere::platform::host::testing {

class ClockForTests {
 public:
  // Steady time starts at an arbitrary point of its own; wall time at `wall_start`.
  explicit ClockForTests(WallTime wall_start = WallTime{std::chrono::milliseconds{1'767'225'600'000}})
      : steady_(MonotonicTime{std::chrono::hours{1}}), wall_(wall_start) {}

  [[nodiscard]] Clock clock() const {
    return Clock(steady_.function(), wall_.function(),
                 [steady = steady_, wall = wall_](std::chrono::nanoseconds duration, std::stop_token stop) mutable {
                   if (stop.stop_requested()) return false;
                   if (duration > std::chrono::nanoseconds::zero()) {
                     steady.advance(std::chrono::duration_cast<MonotonicTime::duration>(duration));
                     wall.advance(std::chrono::duration_cast<WallTime::duration>(duration));
                   }
                   return true;
                 });
  }
  [[nodiscard]] MonotonicClock steady() const { return steady_.function(); }

  [[nodiscard]] MonotonicTime now() const { return steady_.now(); }
  [[nodiscard]] WallTime wall_now() const { return wall_.now(); }
  // Moves steady and wall time on together.
  void advance(std::chrono::nanoseconds by) {
    steady_.advance(std::chrono::duration_cast<MonotonicTime::duration>(by));
    wall_.advance(std::chrono::duration_cast<WallTime::duration>(by));
  }
  // Sets the wall time alone, as the user's change of the system time would.
  void set_wall(WallTime at) { wall_.set(at); }
  // How often the code read the steady time: a test waits for the code to have taken its deadline
  // before it moves the clock past it.
  [[nodiscard]] std::size_t steady_reads() const { return steady_.reads(); }

 private:
  test_support::FakeSteadyClock steady_;
  test_support::FakeSystemClock wall_;
};

// A clock each steady reading of which is `step` after the one before, whose pauses return at once:
// a run given less than `step` finds its time gone at its first look after taking its deadline.
[[nodiscard]] inline Clock clock_stepping_by(std::chrono::nanoseconds step) {
  test_support::FakeSteadyClock steady(MonotonicTime{std::chrono::hours{1}});
  return Clock(steady.stepping_function(std::chrono::duration_cast<MonotonicTime::duration>(step)),
               test_support::FakeSystemClock{}.function(),
               [](std::chrono::nanoseconds, std::stop_token stop) { return !stop.stop_requested(); });
}

}  // namespace quillmere::platform::host::testing
