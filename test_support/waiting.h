#pragma once

// Waiting in tests. A test waits for the event it expects, never for a fixed time hoping the event
// happened meanwhile: through a condition variable, a future or a latch where the code offers one,
// and otherwise through wait_until(), the one place that polls.
//
// How long a test is willing to wait is the run's patience, not a figure written in the test: the
// environment variable QUILLMERE_TEST_PATIENCE (whole seconds, 300 unless set) that scripts/test
// exports for every suite. A test that passes never waits that long; the patience only bounds how
// long a test that hangs holds the run, so a busy machine makes a test slower, never red. This file
// is the one place in the tests that sleeps.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace quillmere::test_support {

inline constexpr std::chrono::seconds kDefaultPatience{300};

// The patience a value of QUILLMERE_TEST_PATIENCE names: whole seconds from 1 to 99999, as
// scripts/test accepts them; no value (unset or empty) is the default.
inline std::expected<std::chrono::milliseconds, std::string> parse_patience(const char* text) {
  if (text == nullptr || text[0] == '\0') return kDefaultPatience;
  const std::string_view value(text);
  unsigned count = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
  if (error != std::errc() || end != value.data() + value.size() || value.front() == '0' || value.size() > 5) {
    return std::unexpected("QUILLMERE_TEST_PATIENCE must be a whole number of seconds (1-99999), not '" +
                           std::string(value) + "'");
  }
  return std::chrono::seconds(count);
}

// The longest a test waits for what it expects. A value the run cannot mean ends the program at
// once: a silently ignored setting would make a hang hold the run for the default instead.
inline std::chrono::milliseconds patience() {
  static const std::chrono::milliseconds value = [] {
    auto parsed = parse_patience(std::getenv("QUILLMERE_TEST_PATIENCE"));
    if (!parsed) {
      std::fprintf(stderr, "%s\n", parsed.error().c_str());
      std::abort();
    }
    return *parsed;
  }();
  return value;
}

// The patience in the unit an interface takes (a read time-out in seconds, a poll in
// milliseconds), never rounded down to nothing.
template <typename Duration>
Duration patience_in() {
  const auto converted = std::chrono::ceil<Duration>(patience());
  return converted.count() > 0 ? converted : Duration(1);
}

// The one fixed time in the tests: how long a test leaves for something that must NOT happen (a
// second answer, a stray event, an early exit) to show itself, where the code under test takes no
// clock the test could move. A fault that shows later than this passes unseen on that run, never
// fails a correct program.
inline constexpr std::chrono::milliseconds must_not_happen_window() { return std::chrono::milliseconds(200); }

// Checks `condition` until it holds or `timeout` passes; answers whether it held. The check is
// repeated every `interval`, and once more at the deadline, so a slow machine fails only when the
// condition really stayed false.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::steady_clock::duration timeout = patience(),
                       std::chrono::steady_clock::duration interval = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

// Leaves must_not_happen_window() for what must not happen, before the test looks.
inline void leave_time_for_what_must_not_happen() { std::this_thread::sleep_for(must_not_happen_window()); }
// The same where what must not happen could only show after a period of the code under test (a
// poll, a grace) longer than the window: the test leaves a few of those periods.
inline void leave_time_for_what_must_not_happen(std::chrono::milliseconds periods_of_the_code) {
  std::this_thread::sleep_for(periods_of_the_code);
}

// For a fake peer that must be slow on purpose (a server that answers late, a helper that takes
// its time) so that the code under test sees a peer still busy: the peer's pause, named, never a
// test waiting for a result.
inline void play_slow_peer(std::chrono::steady_clock::duration pause) { std::this_thread::sleep_for(pause); }

}  // namespace quillmere::test_support
