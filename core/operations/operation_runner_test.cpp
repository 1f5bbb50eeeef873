#include "core/operations/operation_runner.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/operations/area_services_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::operations {
namespace {

using shared::error::CoreError;
using shared::error::CoreErrorCode;
using shared::error::MutationState;
using shared::operations::OperationKind;

// A run over named items whose apply step records what it touched; an item
// named "bad" fails, and the test may cancel the operation from inside a step.
class OperationRunnerTest : public ::testing::Test {
 protected:
  test_support::TempFolder folder_{"quillmere-runner"};
  testing::AreaServicesForTests services_{folder_.path()};
  shared::operations::OperationCoordinator& coordinator_ = services_.coordinator();
  std::vector<std::string> applied_;
  std::vector<std::string> events_;  // settle and the end (with the history saved), in the order they happened
  OperationSteps<std::string, std::size_t> steps_;
  RunOptions options_;

  // The records the history keeps, oldest first.
  std::vector<history::OperationRecord> saved() {
    auto records = services_.history().list_records().value();
    return {records.rbegin(), records.rend()};
  }

  void SetUp() override {
    steps_.kind = OperationKind::permanent_delete;
    steps_.log_target = "runner_test";
    steps_.apply = [this](const ApplyCall<std::string>& call) -> std::expected<std::size_t, ItemFailure> {
      const auto& item = call.item();
      if (item == "cancel") coordinator_.cancel_operation_of_kind(OperationKind::permanent_delete);
      if (item == "bad") return std::unexpected(ItemFailure{"the item changed", std::nullopt, false});
      applied_.push_back(item);
      return item.size();
    };
    steps_.settle = [this](const OperationFacts&, std::span<const std::string>,
                           const OperationOutcome<std::size_t>&) -> std::expected<void, CoreError> {
      events_.push_back("settle");
      return {};
    };
    steps_.history = [](const OperationFacts& facts, std::span<const std::string> items,
                        const OperationOutcome<std::size_t>& outcome) -> std::optional<history::OperationRecord> {
      history::OperationRecord record;
      record.operation_id = "test-" + std::to_string(facts.operation_id);
      record.failed_item_count = outcome.failed_count();
      record.selected_item_count = items.size();
      return record;
    };
    steps_.batch_line = [this](const OperationFacts&, std::span<const std::string>,
                               const OperationOutcome<std::size_t>& outcome) -> std::optional<BatchLine> {
      events_.push_back(outcome.history_saved ? "history" : "no history");
      return BatchLine{base::log::Level::Info,
                       "test_batch_finished",
                       {{"applied_count", outcome.applied_count()}, {"failed_count", outcome.failed_count()}}};
    };
  }

  auto run(const std::vector<std::string>& items) {
    return run_operation(steps_, std::span<const std::string>(items), services_.area(), options_);
  }
};

TEST_F(OperationRunnerTest, AFailedItemFailsAloneAndTheBatchIsRecordedOnce) {
  test_support::LogCapture log;
  const auto outcome = run({"a", "bad", "ccc"});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().diagnostic;
  EXPECT_EQ(applied_, (std::vector<std::string>{"a", "ccc"}));
  ASSERT_EQ(outcome->items.size(), 3U);
  EXPECT_EQ(**outcome->items[2], 3U);
  EXPECT_EQ(outcome->items[1]->error().text, "the item changed");
  EXPECT_EQ(events_, (std::vector<std::string>{"settle", "history"}));
  ASSERT_EQ(saved().size(), 1U);
  EXPECT_EQ(saved()[0].failed_item_count, 1U);
  EXPECT_EQ(log.events("test_batch_finished"),
            std::vector<std::string>{"test_batch_finished applied_count=2 failed_count=1"});
  // The operation was released: the next one is not busy.
  EXPECT_EQ(coordinator_.active_count(), 0U);
  EXPECT_TRUE(run({"d"}).has_value());
}

// The outcome tells what became of the record: saved, kept by no history that would take it, or
// none at all because the area answered that the run keeps no record; the end line knows it too.
TEST_F(OperationRunnerTest, TheOutcomeSaysWhetherARecordWasKeptAndSaved) {
  const auto saved_run = run({"a"});
  ASSERT_TRUE(saved_run.has_value());
  ASSERT_TRUE(saved_run->record.has_value());
  EXPECT_EQ(saved_run->record->selected_item_count, 1U);
  EXPECT_TRUE(saved_run->history_saved);

  history::HistoryStore unwritable(history::application_history_options({}, services_.area().time()));
  const AreaServices without_history(coordinator_, unwritable, services_.area().time(), {},
                                     services_.area().processes(), services_.area().deleter());
  test_support::LogCapture log;
  const auto unsaved =
      run_operation(steps_, std::span<const std::string>(std::vector<std::string>{"b"}), without_history, options_);
  ASSERT_TRUE(unsaved.has_value());
  EXPECT_TRUE(unsaved->record.has_value());
  EXPECT_FALSE(unsaved->history_saved);
  EXPECT_EQ(log.events("operation_history_save_failed").size(), 1U);

  steps_.history = [](const OperationFacts&, std::span<const std::string>,
                      const OperationOutcome<std::size_t>&) -> std::optional<history::OperationRecord> {
    return std::nullopt;
  };
  const auto unrecorded = run({"c"});
  ASSERT_TRUE(unrecorded.has_value());
  EXPECT_FALSE(unrecorded->record.has_value());
  EXPECT_FALSE(unrecorded->history_saved);
  EXPECT_EQ(saved().size(), 1U);
  EXPECT_EQ(events_, (std::vector<std::string>{"settle", "history", "settle", "no history", "settle", "no history"}));
  // The next start finds the note of the record the history did not take, and none of the run
  // that kept no record.
  const auto notes = services_.notes_folder();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(notes), std::filesystem::directory_iterator()), 1);
}

// The program-built services of a test hold the steps called ahead of time to describing only.
TEST_F(OperationRunnerTest, AStepCalledAheadOfTimeThatLogsFailsTheTest) {
  steps_.not_reached = [](const std::string& item) -> std::size_t {
    base::log::info("runner_test", "item_not_reached", {{"item", item}});
    return 0;
  };
  EXPECT_NONFATAL_FAILURE((void)run({"a", "b"}), "a step called ahead of time logged: [runner_test] item_not_reached");
}

TEST_F(OperationRunnerTest, RefusalsAreDecidedBeforeTheFirstItemIsApplied) {
  // A refusal of the whole operation: nothing applied, nothing recorded.
  steps_.preflight = [](const OperationFacts&, std::span<const std::string>,
                        const std::stop_token&) -> std::expected<PreflightVerdicts, CoreError> {
    return std::unexpected(shared::error::make_core_error(CoreErrorCode::OperationFailed, "refused"));
  };
  const auto refused = run({"a", "b"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().diagnostic, "refused");
  EXPECT_EQ(refused.error().mutation_state, MutationState::NotAttempted);
  EXPECT_TRUE(applied_.empty());
  EXPECT_TRUE(saved().empty());

  // A refusal of one item: that item is never handed to apply, the rest run.
  steps_.preflight = [](const OperationFacts&, std::span<const std::string> items,
                        const std::stop_token&) -> std::expected<PreflightVerdicts, CoreError> {
    PreflightVerdicts verdicts(items.size());
    verdicts[0] = ItemFailure{"the kept copy is gone", std::nullopt, false};
    return verdicts;
  };
  const auto partly = run({"a", "b"});
  ASSERT_TRUE(partly.has_value());
  EXPECT_EQ(applied_, std::vector<std::string>{"b"});
  EXPECT_EQ(partly->items[0]->error().text, "the kept copy is gone");
}

TEST_F(OperationRunnerTest, ASettleFailureIsReportedAfterTheHistoryAsMayHaveChanged) {
  steps_.settle = [this](const OperationFacts&, std::span<const std::string>,
                         const OperationOutcome<std::size_t>&) -> std::expected<void, CoreError> {
    events_.push_back("settle");
    return std::unexpected(shared::error::make_core_error(CoreErrorCode::OperationFailed, "the session expired"));
  };
  const auto applied = run({"a"});
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().diagnostic, "the session expired");
  EXPECT_EQ(applied.error().mutation_state, MutationState::MayHaveChanged);
  EXPECT_EQ(events_, (std::vector<std::string>{"settle", "history"}));

  // Nothing was applied: the page may be told that nothing changed.
  events_.clear();
  const auto none = run({"bad"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().mutation_state, MutationState::NotAttempted);
  EXPECT_EQ(saved().size(), 2U);
}

TEST_F(OperationRunnerTest, CancellationStopsBeforeTheNextItemAndTheRunIsStillRecorded) {
  const auto cancelled = run({"a", "cancel", "never"});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().code, CoreErrorCode::OperationCancelled);
  EXPECT_EQ(cancelled.error().mutation_state, MutationState::MayHaveChanged);
  EXPECT_EQ(applied_, (std::vector<std::string>{"a", "cancel"}));
  ASSERT_EQ(saved().size(), 1U);
  EXPECT_EQ(saved()[0].selected_item_count, 3U);
}

TEST_F(OperationRunnerTest, ABusyKindIsRefusedBeforeAnyStep) {
  auto held = coordinator_.begin_operation(OperationKind::permanent_delete);
  ASSERT_TRUE(held.has_value());
  const auto busy = run({"a"});
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().code, CoreErrorCode::OperationBusy);
  EXPECT_TRUE(applied_.empty());
  EXPECT_TRUE(events_.empty());
}

// Progress follows the area's monotonic clock, never the machine's: a report within the interval of
// the last one sent is held back, the first once the clock has moved a whole interval goes out, and
// the last report always comes. The run's elapsed time is read from the same clock.
TEST_F(OperationRunnerTest, ProgressIsThrottledByTheAreasClockButTheLastReportAlwaysComes) {
  services_.hold_monotonic_clock();
  std::vector<OperationProgress> reports;
  options_.progress = [&](const OperationProgress& p) { reports.push_back(p); };
  options_.progress_interval = std::chrono::milliseconds(100);
  steps_.item_finished = [this](const std::string& item, const std::expected<std::size_t, ItemFailure>&) {
    if (item == "almost") services_.advance_monotonic_clock(std::chrono::milliseconds(99));
    if (item == "then") services_.advance_monotonic_clock(std::chrono::milliseconds(1));
  };
  std::optional<std::uint64_t> elapsed_ms;
  steps_.batch_line = [&](const OperationFacts& facts, std::span<const std::string>,
                          const OperationOutcome<std::size_t>&) -> std::optional<BatchLine> {
    elapsed_ms = facts.elapsed_ms;
    return std::nullopt;
  };
  ASSERT_TRUE(run({"first", "almost", "then", "held", "last"}).has_value());
  std::vector<std::size_t> finished;
  for (const auto& report : reports) {
    EXPECT_EQ(report.total, 5U);
    finished.push_back(report.finished);
  }
  EXPECT_EQ(finished, (std::vector<std::size_t>{1, 3, 5}));
  EXPECT_EQ(elapsed_ms, 100U);
}

TEST_F(OperationRunnerTest, AVerdictTurnsTheRunIntoTheOperationsError) {
  steps_.verdict = [](const OperationOutcome<std::size_t>& outcome) -> std::optional<CoreError> {
    if (outcome.failed_count() == 0) return std::nullopt;
    return shared::error::make_core_error(CoreErrorCode::OperationFailed, "the entry failed");
  };
  const auto failed = run({"bad"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().diagnostic, "the entry failed");
  EXPECT_EQ(events_, (std::vector<std::string>{"settle", "history"}));
}

TEST_F(OperationRunnerTest, AnAreaThatTellsCancelledItemsGetsEveryItemInItsOutcome) {
  // Each item is announced as it begins and ends, the cancelled ones too.
  steps_.cancelled = [](const std::string&) -> std::size_t { return 0; };
  steps_.item_started = [this](const std::string& item) { events_.push_back("start " + item); };
  steps_.item_finished = [this](const std::string& item, const std::expected<std::size_t, ItemFailure>& done) {
    events_.push_back("end " + item + (done ? " " + std::to_string(*done) : " failed"));
  };
  const auto outcome = run({"a", "cancel", "bad", "never"});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().diagnostic;
  EXPECT_TRUE(outcome->cancelled);
  EXPECT_EQ(applied_, (std::vector<std::string>{"a", "cancel"}));
  EXPECT_EQ(events_, (std::vector<std::string>{"start a", "end a 1", "start cancel", "end cancel 6", "start bad",
                                               "end bad 0", "start never", "end never 0", "settle", "history"}));
  EXPECT_EQ(coordinator_.active_count(), 0U);
}

// A part of an operation its caller holds (a session of runs): it runs although its kind is held,
// under the held operation's id, and its own stop ends it without ending the held operation.
TEST_F(OperationRunnerTest, APartOfAHeldOperationRunsUnderItAndIsStoppedOnItsOwn) {
  auto held = coordinator_.begin_operation(OperationKind::permanent_delete);
  ASSERT_TRUE(held.has_value());
  std::stop_source part_stop;
  options_.part_of = PartOfOperation{held->operation_id(), 1, part_stop.get_token()};
  steps_.apply = [this, &part_stop](const ApplyCall<std::string>& call) -> std::expected<std::size_t, ItemFailure> {
    const auto& item = call.item();
    if (item == "stop") part_stop.request_stop();
    applied_.push_back(item);
    return item.size();
  };
  const auto stopped = run({"a", "stop", "never"});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code, CoreErrorCode::OperationCancelled);
  EXPECT_EQ(applied_, (std::vector<std::string>{"a", "stop"}));
  ASSERT_EQ(saved().size(), 1U);
  EXPECT_EQ(saved()[0].operation_id, "test-" + std::to_string(held->operation_id()));
  EXPECT_FALSE(held->is_cancelled());
  EXPECT_EQ(coordinator_.active_count(), 1U);
}

}  // namespace
}  // namespace quillmere::core::operations
