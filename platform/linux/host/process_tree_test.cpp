#include "platform/host/process_tree.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "platform/host/clock_for_tests.h"
#include "platform/linux/processes/process_tree.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::host {
namespace {

using linux::processes::ProcessTreeTracker;
using linux::processes::TreeSnapshotEntry;

TEST(ProcessTreeTrackerTest, DescendantsJoinByParentOrSessionButNeverBeforeTheirParent) {
  // Root 100 started at tick 50 in session 100.
  ProcessTreeTracker tracker(100, 50, 100);
  const std::vector<TreeSnapshotEntry> first{
      {300, 200, 70, 100},                     // grandchild listed before its parent: joins on the second pass
      {200, 100, 60, 100}, {150, 100, 10, 7},  // names the root as parent but started before it: an older id holder
      {400, 1, 80, 100},                       // re-parented orphan still in the root's session
      {500, 1, 90, 9},                         // unrelated
  };
  auto poll = tracker.poll(first, false, false);
  EXPECT_EQ(poll.active_descendants, 3U);
  EXPECT_EQ(tracker.descendant_count(), 3U);
  EXPECT_EQ(tracker.ignored_preexisting_count(), 1U);

  // The root has ended; one descendant runs on, then none: three quiet polls finish.
  const std::vector<TreeSnapshotEntry> one_left{{400, 1, 80, 100}, {150, 100, 10, 7}};
  EXPECT_FALSE(tracker.poll(one_left, true, false).finished);
  const std::vector<TreeSnapshotEntry> none{{150, 100, 10, 7}, {200, 1, 95, 9}};  // id 200 reused elsewhere
  EXPECT_EQ(tracker.poll(none, true, false).active_descendants, 0U);
  EXPECT_FALSE(tracker.poll(none, true, true).finished);  // an incomplete poll starts the count again
  EXPECT_FALSE(tracker.poll(none, true, false).finished);
  EXPECT_FALSE(tracker.poll(none, true, false).finished);
  EXPECT_TRUE(tracker.poll(none, true, false).finished);
}

ProcessTreeWaitOptions tree_wait_options() { return {.poll_interval = std::chrono::milliseconds(20)}; }

// The waits below run on a clock the test holds: each poll's pause moves it on at once, so a
// wait for real children ends when they do, and a limit or a notice passes when the clock says.
std::uint64_t clock_ms_since(const testing::ClockForTests& time, MonotonicTime start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(time.now() - start).count());
}

TEST(ProcessTreeWaitTest, WaitsForAChildThatOutlivesItsParentAndAnswersTheParentsCode) {
  test_support::TempFolder dir;
  const auto marker = dir.path() / "child-finished";
  const std::string script = "(sleep 1; echo done > '" + marker.string() + "') & exit 3";
  testing::ClockForTests time;
  const auto start = time.now();
  const auto outcome =
      spawn_and_wait_for_process_tree({"/bin/sh", {"-c", script}, std::nullopt}, {}, time.clock(), tree_wait_options());
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(outcome->exit_code, 3U);
  EXPECT_GE(outcome->descendant_count, 1U);
  // The elapsed time is the clock's: at least the two pauses of 20 ms between the three quiet polls.
  EXPECT_EQ(outcome->elapsed_ms, clock_ms_since(time, start));
  EXPECT_GE(outcome->elapsed_ms, 40U);
}

TEST(ProcessTreeWaitTest, CrashesFailedStartsAndCancellationAreTold) {
  testing::ClockForTests time;
  const auto crashed = spawn_and_wait_for_process_tree({"/bin/sh", {"-c", "kill -SEGV $$"}, std::nullopt}, {},
                                                       time.clock(), tree_wait_options());
  ASSERT_TRUE(crashed.has_value());
  EXPECT_EQ(crashed->signal, 11);
  EXPECT_EQ(crashed->exit_code, 139U);

  const auto missing = spawn_and_wait_for_process_tree({"/nonexistent/uninstaller", {}, std::nullopt}, {},
                                                       time.clock(), tree_wait_options());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().failure, ProcessTreeWaitFailure::start_failed);

  std::stop_source stop;
  stop.request_stop();
  const auto hung = spawn_and_wait_for_process_tree({"/bin/sh", {"-c", "sleep 2"}, std::nullopt}, stop.get_token(),
                                                    time.clock(), tree_wait_options());
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().failure, ProcessTreeWaitFailure::cancelled);
}

// The root runs until it is told to end, and only the notice ends it: the notice comes because the
// clock says the wait has been long, and comes once though the wait goes on after it.
TEST(ProcessTreeWaitTest, TheWaitingCallbackIsToldOnceForALongWait) {
  testing::ClockForTests time;
  const auto start = time.now();
  int told = 0;
  std::uint64_t told_at_ms = 0;
  ProcessTreeWaitOptions options = tree_wait_options();
  options.waiting_after = std::chrono::milliseconds(100);
  options.waiting = [&](std::uint32_t root_pid, bool root_exited, std::uint64_t, std::uint64_t) {
    ++told;
    told_at_ms = clock_ms_since(time, start);
    EXPECT_FALSE(root_exited);
    ::kill(static_cast<pid_t>(root_pid), SIGKILL);
  };
  const auto outcome =
      spawn_and_wait_for_process_tree({"/bin/sh", {"-c", "exec sleep 100000"}, std::nullopt}, {}, time.clock(), options);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->signal, SIGKILL);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(told_at_ms, 100U);
}

// A tree whose root another process started and keeps unreaped (here: this test process,
// which only reaps the roots at the end): the code comes from the ended root's entry.
TEST(StartedProcessTreeWaitTest, TheEndedRootsStatusIsReadWhileItsParentKeepsItUnreaped) {
  std::vector<std::uint32_t> roots;
  const auto started = [&](const std::string& script) {
    const auto pid = start_unreaped_process_tree_root({"/bin/sh", {"-c", script}, std::nullopt});
    EXPECT_TRUE(pid.has_value());
    if (pid) roots.push_back(*pid);
    return pid.value_or(0);
  };
  testing::ClockForTests time;
  // The wait is over only once the child the root left behind has done its work.
  test_support::TempFolder dir;
  const auto marker = dir.path() / "child-finished";
  const auto outlived = wait_for_started_process_tree(
      started("(sleep 1; echo done > '" + marker.string() + "') & exit 3"), {}, time.clock(), tree_wait_options());
  ASSERT_TRUE(outlived.has_value());
  EXPECT_EQ(outlived->exit_code, 3U);
  EXPECT_TRUE(std::filesystem::exists(marker));

  const auto crashed = wait_for_started_process_tree(started("kill -SEGV $$"), {}, time.clock(), tree_wait_options());
  ASSERT_TRUE(crashed.has_value());
  EXPECT_EQ(crashed->exit_code, 139U);

  // A root that never ends on its own: only the limit, on the wait's clock, ends the wait. The
  // test ends it afterwards.
  ProcessTreeWaitOptions bounded = tree_wait_options();
  bounded.limit = std::chrono::milliseconds(200);
  const auto endless = started("exec sleep 100000");
  const auto bounded_start = time.now();
  const auto hung = wait_for_started_process_tree(endless, {}, time.clock(), bounded);
  ::kill(static_cast<pid_t>(endless), SIGKILL);
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().failure, ProcessTreeWaitFailure::timed_out);
  EXPECT_EQ(clock_ms_since(time, bounded_start), 200U);

  // Reaped by its parent before anyone read it: the code is not made up.
  const auto reaped = started("exit 0");
  ASSERT_EQ(::waitpid(static_cast<pid_t>(reaped), nullptr, 0), static_cast<pid_t>(reaped));
  std::erase(roots, reaped);
  const auto lost = wait_for_started_process_tree(reaped, {}, time.clock(), tree_wait_options());
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().failure, ProcessTreeWaitFailure::exit_unobservable);

  EXPECT_FALSE(start_unreaped_process_tree_root({"/nonexistent/uninstaller", {}, std::nullopt}).has_value());
  for (const auto root : roots) ::waitpid(static_cast<pid_t>(root), nullptr, 0);
}

}  // namespace
}  // namespace quillmere::platform::host
