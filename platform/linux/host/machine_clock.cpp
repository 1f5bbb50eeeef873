// The one place the program reads the machine's clocks and sleeps: every other owner of a
// time-out, a throttle, a stamp or a pause is handed the `Clock` built here by its process's start.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/host/clock.h"

namespace quillmere::platform::host {

namespace {

bool machine_wait(std::chrono::nanoseconds duration, std::stop_token stop) {
  if (duration <= std::chrono::nanoseconds::zero()) return !stop.stop_requested();
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(duration);
    return true;
  }
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // Ends early only when the stop is asked: a spurious wake-up waits again for what is left.
  (void)woken.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

Clock machine_clock() {
  return Clock([] { return std::chrono::steady_clock::now(); }, [] { return std::chrono::system_clock::now(); },
               machine_wait);
}

MonotonicClock machine_monotonic_clock() { return machine_clock().steady(); }

}  // namespace quillmere::platform::host
