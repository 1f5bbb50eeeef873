#pragma once

// A clock that stands still until the test moves it, for code that takes its clock as a
// function: stamps, timeouts and expiry are then tested without waiting.

#include <atomic>
#include <chrono>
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
    return [now = now_] { return now->load(); };
  }

 private:
  std::shared_ptr<std::atomic<time_point>> now_;
};

using FakeSystemClock = FakeClock<std::chrono::system_clock>;
using FakeSteadyClock = FakeClock<std::chrono::steady_clock>;

}  // namespace quillmere::test_support
