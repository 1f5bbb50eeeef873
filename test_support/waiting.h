#pragma once

// Waiting in tests. A test waits for the event it expects, never for a fixed time hoping the event
// happened meanwhile: through a condition variable, a future or a latch where the code offers one,
// and otherwise through wait_until(), the one place that polls.

#include <chrono>
#include <functional>
#include <thread>

namespace quillmere::test_support {

// Checks `condition` until it holds or `timeout` passes; answers whether it held. The check is
// repeated every `interval`, and once more at the deadline, so a slow machine fails only when the
// condition really stayed false.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration timeout = std::chrono::seconds(20),
                       std::chrono::steady_clock::duration interval = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

// For a check that something does NOT happen (a second answer, a stray event) where the code
// under test takes no clock the test could move: the test can only leave the event `window` to
// show itself before it looks. Only such negative checks pause for a fixed time.
inline void leave_time_for_what_must_not_happen(std::chrono::milliseconds window) {
  std::this_thread::sleep_for(window);
}

}  // namespace quillmere::test_support
