#pragma once

// A clock that stands still until the test moves it, for code that takes its clock as a
// function: stamps, timeouts and expiry are then tested without waiting.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace quillmere::test_support {

template <typename Clock>
class FakeClock {
 public:
  using time_point = typename Clock::time_point;
  using duration = typename Clock::duration;

  explicit FakeClock(time_point start = time_point{}) : now_(std::make_shared<std::atomic<time_point>>(start)) {}

  [[nodiscard]] time_point now() const { return now_->load(); }
  void set(time_point at) { now_->store(at); }
  void advance(duration by) { now_->store(now_->load() + by); }

  // The clock as the function the code under test takes; it follows later moves of this clock
  // and may outlive it.
  [[nodiscard]] std::function<time_point()> function() const {
    return [now = now_, reads = reads_] {
      reads->fetch_add(1);
      return now->load();
    };
  }
  // The clock as a function that moves on by `step` each time the code reads it: a wait that reads
  // it once per try runs out after a known number of tries, and a probe that reads it once per
  // read finds each read taking `step`.
  [[nodiscard]] std::function<time_point()> stepping_function(duration step) const {
    return [now = now_, reads = reads_, step] {
      reads->fetch_add(1);
      auto at = now->load();
      while (!now->compare_exchange_weak(at, at + step)) {
      }
      return at + step;
    };
  }
  // How often the code read the clock through function() or stepping_function(): a test waits for the code to have
  // taken its deadline from the clock before it moves the clock past that deadline.
  [[nodiscard]] std::size_t reads() const { return reads_->load(); }

 private:
  std::shared_ptr<std::atomic<time_point>> now_;
  std::shared_ptr<std::atomic<std::size_t>> reads_ = std::make_shared<std::atomic<std::size_t>>(0);
};

using FakeSystemClock = FakeClock<std::chrono::system_clock>;
using FakeSteadyClock = FakeClock<std::chrono::steady_clock>;

}  // namespace quillmere::test_support
