#pragma once

// For tests whose code under test waits on a clock that stands still (ClockForTests): such a wait
// ends only with the peer's answer, so a peer that never answers would hold the run until its
// time-out. The test runs the call beside it and waits for the answer as long as the run's
// patience; a call still waiting then fails the test, naming what did not come, and the test moves
// the clock on until the call's own waits have run out.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/host/clock_for_tests.h"
#include "test_support/waiting.h"

namespace quillmere::platform::elevation::patience_fixtures {

template <typename Call>
std::invoke_result_t<Call> answer_within_patience(host::testing::ClockForTests& clock, std::string_view what,
                                                  Call&& call) {
  auto answer = std::async(std::launch::async, std::forward<Call>(call));
  const auto answered = [&answer] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  if (!test_support::wait_until(answered)) {
    ADD_FAILURE() << what << " did not come within the test's patience";
    // Each look moves the clock a whole patience on, so every deadline the call took from it passes.
    (void)test_support::wait_until([&] {
      clock.advance(test_support::patience());
      return answered();
    });
  }
  return answer.get();
}

}  // namespace quillmere::platform::elevation::patience_fixtures
