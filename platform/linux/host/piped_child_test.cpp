#include "platform/host/piped_child.h"

#include <gtest/gtest.h>

#include <array>

#include "platform/host/clock_for_tests.h"
#include "test_support/waiting.h"

namespace quillmere::platform::host {
namespace {

using namespace std::chrono_literals;

std::string read_all(PipedChild& child) {
  std::string text;
  std::array<char, 64> buffer{};
  while (auto count = child.read_some(buffer, test_support::patience())) {
    if (*count == 0) break;
    text.append(buffer.data(), *count);
  }
  return text;
}

// The child's clock stands still: its reads and waits end by what the child does, never by a bound.
TEST(PipedChild, TalksThroughItsInputAndOutputAndReportsItsExit) {
  const testing::ClockForTests time;
  auto child =
      PipedChild::start("/bin/sh", {"-c", "read line; echo \"got $line\"; echo oops >&2; exit 3"}, time.clock());
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(child->write_all("hello\n"));
  child->close_input();
  // Standard error goes nowhere: only what the child wrote to its output arrives.
  EXPECT_EQ(read_all(*child), "got hello\n");
  EXPECT_EQ(child->wait_for_exit(test_support::patience()), "exit status: 3");
  EXPECT_EQ(child->wait_for_exit(0ms), "exit status: 3");
}

// Every look at this child's clock finds a second gone: a bound shorter than that has passed at the
// first look after it was set, while the child has not moved.
TEST(PipedChild, EveryWaitHasItsBoundAndAHungChildCanBeEnded) {
  auto child = PipedChild::start("/bin/sleep", {"100000"}, testing::clock_stepping_by(1s));
  ASSERT_TRUE(child);
  std::array<char, 16> buffer{};
  EXPECT_EQ(child->read_some(buffer, 50ms), std::unexpected(ChildReadError::timed_out));
  EXPECT_EQ(child->wait_for_exit(50ms), std::nullopt);
  child->terminate();
  EXPECT_EQ(child->wait_for_exit(test_support::patience()), "signal: 9");
  // Its input is gone with it: writing fails instead of ending this process.
  EXPECT_FALSE(child->write_all("late\n"));
}

TEST(PipedChild, AProgramThatCannotStartIsAnError) {
  const auto missing = PipedChild::start("/nonexistent/program", {}, testing::ClockForTests{}.clock());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code, 2);
}

}  // namespace
}  // namespace quillmere::platform::host
