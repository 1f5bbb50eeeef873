#include <atomic>
#include <condition_variable>
#include <mutex>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "base/json/codec.h"
#include "core/shared/progress/scan_progress_json.h"
#include "core/shared/progress/scan_progress_tracker.h"

namespace quillmere::core::shared::progress {
namespace {

constexpr std::uint64_t kStart = 1'700'000'000'000;
constexpr auto kStage = ScanProgressStage::analyzing;

struct FakeClockTracker {
  std::atomic<std::uint64_t> now{kStart};
  std::vector<ScanProgressEvent> events;
  ScanProgressTracker tracker;

  explicit FakeClockTracker(std::uint64_t total_steps = 0)
      : tracker(
            7, [this](const ScanProgressEvent& e) { events.push_back(e); }, total_steps,
            [this] { return now.load(); }) {}
};

TEST(ScanProgressTracker, ThrottlesToOneReportPer100MsAndStageReportsGoAtOnce) {
  enum class Action { Path, Stage, Reset };
  struct Step {
    std::uint64_t at_ms;  // after the start
    Action action;
    bool expect_report;
  };
  const Step steps[] = {
      {0, Action::Path, true},                                // the first report goes out at once
      {50, Action::Path, false},                              // less than 100 ms later
      {99, Action::Path, false},  {100, Action::Path, true},  // 100 ms have passed
      {110, Action::Stage, true},                             // a stage change is never held back...
      {150, Action::Path, false},                             // ...and restarts the interval
      {210, Action::Path, true},  {220, Action::Reset, false},
      {221, Action::Path, true},  // after a reset the next report goes out at once
      {5, Action::Path, true},    // the clock went back: report, and elapsed is 0
      {50, Action::Path, false},
  };
  FakeClockTracker f;
  std::size_t expected = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_ms);
    f.now = kStart + step.at_ms;
    switch (step.action) {
      case Action::Path:
        f.tracker.report_scan_progress_path(kStage, "/p");
        break;
      case Action::Stage:
        f.tracker.report_scan_progress_stage(ScanProgressStage::hashingFiles, "/p");
        break;
      case Action::Reset:
        f.tracker.reset_scan_progress_counts();
        break;
    }
    expected += step.expect_report ? 1 : 0;
    ASSERT_EQ(f.events.size(), expected);
    if (step.expect_report) {
      EXPECT_EQ(f.events.back().elapsed_ms, step.at_ms);
    }
  }
  EXPECT_EQ(f.events[2].current_stage, ScanProgressStage::hashingFiles);
}

TEST(ScanProgressTracker, CountsStepsFoundItemsAndScannedEntries) {
  FakeClockTracker f(2);
  f.tracker.count_scanned_entry(kStage, "/a", 10);
  f.tracker.count_scanned_entries(kStage, "/b", 3, 30);
  f.tracker.complete_scan_progress_step(kStage, "/c", 0);    // a step without a result
  f.tracker.complete_scan_progress_step(kStage, "/d", 500);  // a step with a result
  f.tracker.complete_scan_progress_step(kStage, "/e", 0);    // more steps than the total
  const ScanProgressEvent e = f.tracker.snapshot(kStage, "/x");
  EXPECT_EQ(e.operation_id, 7u);
  EXPECT_EQ(e.items_scanned, 4u);
  EXPECT_EQ(e.bytes_scanned, 40u);
  EXPECT_EQ(e.completed_steps, 2u);
  EXPECT_EQ(e.total_steps, 2u);
  EXPECT_EQ(e.found_items, 1u);
  EXPECT_EQ(e.found_bytes, 500u);

  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  f.tracker.count_scanned_entries(kStage, "/f", 0, kMax);
  EXPECT_EQ(f.tracker.snapshot(kStage, "/x").bytes_scanned, kMax);

  f.tracker.reset_scan_progress_counts();
  const ScanProgressEvent after_reset = f.tracker.snapshot(kStage, "/x");
  EXPECT_EQ(after_reset.items_scanned, 0u);
  EXPECT_EQ(after_reset.completed_steps, 2u);  // a reset keeps steps and results
}

TEST(ScanProgressTracker, TaskCounterAddsOnlyTheUncountedPartOfItsFinalTotals) {
  FakeClockTracker f;
  ScanProgressTaskCounter task(f.tracker);
  task.count_task_scanned_entries(kStage, "/a", 5, 50);
  task.report_scan_progress_delta(kStage, "/a", 8, 70);
  task.report_scan_progress_delta(kStage, "/a", 8, 70);  // nothing new
  const ScanProgressEvent e = f.tracker.snapshot(kStage, "/a");
  EXPECT_EQ(e.items_scanned, 8u);
  EXPECT_EQ(e.bytes_scanned, 70u);
}

TEST(ScanProgressTracker, ConcurrentReportersAtOneInstantSendOneEvent) {
  std::atomic<int> reports{0};
  ScanProgressTracker tracker(
      1, [&](const ScanProgressEvent&) { ++reports; }, 0, [] { return kStart; });
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) tracker.count_scanned_entry(kStage, "/p", 1);
    });
  }
  threads.clear();
  EXPECT_EQ(reports.load(), 1);
  EXPECT_EQ(tracker.snapshot(kStage, "").items_scanned, 8000u);
}

// A reporter held between taking its counts and handing them on (here: inside the clock read of
// its snapshot) is not overtaken by a later reporter, so the receiver never sees time step back.
TEST(ScanProgressTracker, AReporterHeldBeforeItsCallbackIsNotOvertaken) {
  std::mutex mutex;
  std::condition_variable changed;
  bool first_held = false;
  bool first_released = false;
  std::thread::id first_thread;
  std::thread::id second_thread;
  int first_reads = 0;
  std::atomic<std::uint64_t> now{kStart};
  std::vector<std::uint64_t> elapsed;
  ScanProgressTracker tracker(
      1, [&](const ScanProgressEvent& e) { elapsed.push_back(e.elapsed_ms); }, 0,
      [&]() -> std::uint64_t {
        std::unique_lock lock(mutex);
        const auto self = std::this_thread::get_id();
        // The first reporter's second read is the one inside its snapshot: it waits there.
        if (self == first_thread && ++first_reads == 2) {
          const std::uint64_t read = now.load();
          first_held = true;
          changed.notify_all();
          changed.wait(lock, [&] { return first_released; });
          return read;
        }
        // The second reporter lets the first go on as it starts, and races it to the receiver.
        if (self == second_thread && !first_released) {
          first_released = true;
          changed.notify_all();
        }
        return now.load();
      });
  now = kStart + 10;
  std::jthread first;
  {
    std::unique_lock lock(mutex);
    first = std::jthread([&] { tracker.report_scan_progress_stage(kStage, "/first"); });
    first_thread = first.get_id();
    changed.wait(lock, [&] { return first_held; });
  }
  now = kStart + 20;
  std::jthread second;
  {
    std::scoped_lock lock(mutex);
    second = std::jthread([&] { tracker.report_scan_progress_stage(kStage, "/second"); });
    second_thread = second.get_id();
  }
  first.join();
  second.join();
  EXPECT_EQ(elapsed, (std::vector<std::uint64_t>{10, 20}));
}

TEST(ScanProgressEvent, WritesEveryKeyInOrderWithTheDisplayPath) {
  FakeClockTracker f(3);
  f.now = kStart + 42;
  f.tracker.report_scan_progress_stage(ScanProgressStage::inspectingApplications, "\\\\?\\C:\\Apps\\bad\xFF");
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(base::json::write_json(f.events[0]).value(),
            "{\"operationId\":7,\"currentStage\":\"inspectingApplications\",\"currentPath\":\"C:"
            "\\\\Apps\\\\bad\xEF\xBF\xBD\","
            "\"itemsScanned\":0,\"bytesScanned\":0,\"completedSteps\":0,\"totalSteps\":3,\"foundItems\":0,"
            "\"foundBytes\":0,\"elapsedMs\":42}");
}

TEST(RebaseLargeFilesProgress, AddsFinishedRootsAndMeasuresFromTheScanStart) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const auto now = start + std::chrono::microseconds(1'234'567);
  ScanProgressEvent root;
  root.operation_id = 9;
  root.current_path = "/data";
  root.items_scanned = 10;
  root.bytes_scanned = 100;
  root.completed_steps = 0;
  root.total_steps = 1;
  root.found_items = 2;
  root.found_bytes = 20;
  root.elapsed_ms = 5;

  struct Case {
    LargeFilesProgressState state;
    std::uint64_t root_completed;
    std::uint64_t items, bytes, completed, total;
  };
  const Case cases[] = {
      // One root: the tracker's counters as they are.
      {{0, 0, 0, 1, start}, 0, 10, 100, 0, 1},
      // Second of three roots, during it and in its forced final report.
      {{7, 70, 1, 3, start}, 0, 17, 170, 1, 3},
      {{7, 70, 1, 3, start}, 1, 17, 170, 2, 3},
      // Totals near the limit stay at the limit.
      {{kMax - 5, kMax, 1, 2, start}, 0, kMax, kMax, 1, 2},
  };
  for (const auto& c : cases) {
    ScanProgressEvent report = root;
    report.completed_steps = c.root_completed;
    const ScanProgressEvent e = rebase_large_files_progress(c.state, report, now);
    EXPECT_EQ(e.items_scanned, c.items);
    EXPECT_EQ(e.bytes_scanned, c.bytes);
    EXPECT_EQ(e.completed_steps, c.completed);
    EXPECT_EQ(e.total_steps, c.total);
    EXPECT_EQ(e.elapsed_ms, 1234u);
    EXPECT_EQ(e.found_items, 2u);
    EXPECT_EQ(e.found_bytes, 20u);
    EXPECT_EQ(e.operation_id, 9u);
    EXPECT_EQ(e.current_path, "/data");
  }
}

}  // namespace
}  // namespace quillmere::core::shared::progress
