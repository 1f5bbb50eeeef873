// The layout helper as the status window starts it: the built program started
// by the launcher as its own child, talked to through the client.

#include <gtest/gtest.h>

#include <thread>

#include "platform/host/clock_for_tests.h"
#include "platform/windows/taskbar/helper_launcher.h"
#include "platform/windows/taskbar/layout_request_fixture.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::app::entry {
namespace {

using namespace std::chrono_literals;
using namespace platform::windows::taskbar;

// The client's waits and the answers' age stand on a test's clock; the helper's replies are waited
// for as they come.
platform::host::Clock standing_clock() { return platform::host::testing::ClockForTests{}.clock(); }

// Repeats the request as the window's timer does, until an answer is stored in `answer` (true) or
// `limit` passes (false).
bool answered_within(LayoutHelperSession& session, std::chrono::milliseconds limit,
                     std::optional<LayoutResult>& answer) {
  return test_support::wait_until(
      [&] { return (answer = session.request(platform::windows::taskbar::fixtures::bottom_taskbar_request())).has_value(); },
      limit, 5ms);
}

bool ended_within(const HelperExit& exit, std::chrono::milliseconds limit) {
  return test_support::wait_until([&] { return exit.at().has_value(); }, limit, 5ms);
}

TEST(TaskbarLayoutHelperLaunch, TheProgramServesItsOwnHelperAndEndsItOnStop) {
  const test_support::TempFolder data;
  test_support::LogCapture log;
  ChildHelperLauncher launcher(standing_clock(), QUILLMERE_EXECUTABLE);
  auto session = LayoutHelperSession::start(launcher, data.path() / "logs", standing_clock().steady());
  ASSERT_TRUE(session);
  // No Windows taskbar here: the helper answers as a shell it does not know.
  std::optional<LayoutResult> answer;
  ASSERT_TRUE(answered_within(**session, test_support::patience(), answer)) << "the helper never answered";
  EXPECT_EQ(answer, LayoutResult(failure(FailureStage::host)));
  const StoppedHelper stopped = (*session)->stop();
  ASSERT_TRUE(ended_within(*stopped.exit, test_support::patience()));
  EXPECT_TRUE(log.wait_for([&](const test_support::CapturedLine& line) {
    return line.message ==
           "resident_taskbar_layout_helper_stopped pid=" + std::to_string((*session)->pid()) + " status=exit status: 0";
  }));
}

TEST(TaskbarLayoutHelperLaunch, ExitCodesReachTheClient) {
  const test_support::TempFolder data;
  ChildHelperLauncher launcher(standing_clock(), QUILLMERE_EXECUTABLE);
  // A log path the helper refuses: it exits with 2 before reading anything.
  auto refused = launcher.start(data.path() / "logs" / "other.log");
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)->read_line(test_support::patience()), std::unexpected(LineError::end_of_stream));
  EXPECT_EQ((*refused)->wait_for_exit(test_support::patience()), "exit status: 2");

  // An invalid request line ends the helper without a reply, with 0.
  auto ended = launcher.start(data.path() / "logs" / "Quillmere.log");
  ASSERT_TRUE(ended);
  ASSERT_TRUE((*ended)->write_line("{\"version\":2}\n"));
  EXPECT_EQ((*ended)->read_line(test_support::patience()), std::unexpected(LineError::end_of_stream));
  EXPECT_EQ((*ended)->wait_for_exit(test_support::patience()), "exit status: 0");
  // Writing to a helper that has gone is an error, not the end of the program.
  EXPECT_FALSE((*ended)->write_line("{}\n"));

  // A program that cannot be started is a start failure with the system's reason.
  ChildHelperLauncher missing(standing_clock(), data.path() / "no-such-program");
  const auto failed = missing.start(data.path() / "logs" / "Quillmere.log");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), failure(FailureStage::spawn, 2));
  EXPECT_EQ(ChildHelperLauncher(standing_clock(), std::nullopt).start("Quillmere.log").error(), failure(FailureStage::spawn));
}

TEST(TaskbarLayoutHelperLaunch, ASecondSessionWaitsUntilTheFirstHelperHasEnded) {
  const test_support::TempFolder data;
  ChildHelperLauncher launcher(standing_clock(), QUILLMERE_EXECUTABLE);
  auto first = LayoutHelperSession::start(launcher, data.path() / "logs", standing_clock().steady());
  ASSERT_TRUE(first);
  std::optional<LayoutResult> answer;
  ASSERT_TRUE(answered_within(**first, test_support::patience(), answer)) << "the first helper never answered";
  auto second = LayoutHelperSession::start(launcher, data.path() / "logs", standing_clock().steady());
  ASSERT_TRUE(second);
  // The second helper holds back until the first lets go of the lock.
  EXPECT_FALSE(answered_within(**second, test_support::must_not_happen_window(), answer))
      << "the second helper answered while the first held the lock";
  const StoppedHelper stopped = (*first)->stop();
  ASSERT_TRUE(answered_within(**second, test_support::patience(), answer))
      << "the second helper never answered once the first had ended";
  EXPECT_EQ(answer, LayoutResult(failure(FailureStage::host)));
  EXPECT_TRUE(ended_within(*stopped.exit, test_support::patience()));
}

}  // namespace
}  // namespace quillmere::app::entry
