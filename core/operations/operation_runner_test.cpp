#include "core/operations/operation_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  test_support::TempFolder runtime_{"quillmere-runner"};
  shared::operations::OperationCoordinator coordinator_{runtime_.path()};
  std::vector<std::string> applied_;
  std::vector<std::string> events_;  // history and settle, in the order they happened
  std::vector<history::OperationRecord> saved_;
  OperationSteps<std::string, std::size_t> steps_;
  OperationServices services_;

  void SetUp() override {
    steps_.kind = OperationKind::permanent_delete;
    steps_.log_target = "runner_test";
    steps_.apply = [this](const std::string& item, const std::stop_token&) -> std::expected<std::size_t, ItemFailure> {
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
    steps_.history = [this](const OperationFacts& facts, std::span<const std::string> items,
                            const OperationOutcome<std::size_t>& outcome) {
      events_.push_back("history");
      history::OperationRecord record;
      record.operation_id = "test-" + std::to_string(facts.operation_id);
      record.failed_item_count = outcome.failed_count();
      record.selected_item_count = items.size();
      return record;
    };
    steps_.batch_line = [](const OperationFacts&, std::span<const std::string>,
                           const OperationOutcome<std::size_t>& outcome) -> std::optional<BatchLine> {
      return BatchLine{base::log::Level::Info,
                       "test_batch_finished",
                       {{"applied_count", outcome.applied_count()}, {"failed_count", outcome.failed_count()}}};
    };
    services_.coordinator = &coordinator_;
    services_.save_history = [this](history::OperationRecord record) -> std::expected<void, CoreError> {
      saved_.push_back(std::move(record));
      return {};
    };
  }

  auto run(const std::vector<std::string>& items) {
    return run_operation(steps_, std::span<const std::string>(items), services_);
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
  ASSERT_EQ(saved_.size(), 1U);
  EXPECT_EQ(saved_[0].failed_item_count, 1U);
  EXPECT_EQ(log.events("test_batch_finished"),
            std::vector<std::string>{"test_batch_finished applied_count=2 failed_count=1"});
  // The operation was released: the next one is not busy.
  EXPECT_EQ(coordinator_.active_count(), 0U);
  EXPECT_TRUE(run({"d"}).has_value());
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
  EXPECT_TRUE(saved_.empty());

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
  EXPECT_EQ(saved_.size(), 2U);
}

TEST_F(OperationRunnerTest, CancellationStopsBeforeTheNextItemAndTheRunIsStillRecorded) {
  const auto cancelled = run({"a", "cancel", "never"});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().code, CoreErrorCode::OperationCancelled);
  EXPECT_EQ(cancelled.error().mutation_state, MutationState::MayHaveChanged);
  EXPECT_EQ(applied_, (std::vector<std::string>{"a", "cancel"}));
  ASSERT_EQ(saved_.size(), 1U);
  EXPECT_EQ(saved_[0].selected_item_count, 3U);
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

TEST_F(OperationRunnerTest, ProgressIsThrottledButTheLastReportAlwaysComes) {
  std::vector<OperationProgress> reports;
  services_.progress = [&](const OperationProgress& p) { reports.push_back(p); };
  services_.progress_interval = std::chrono::hours(1);
  ASSERT_TRUE(run({"a", "b", "c", "d"}).has_value());
  ASSERT_EQ(reports.size(), 2U);
  EXPECT_EQ(reports.front().finished, 1U);
  EXPECT_EQ(reports.back().finished, 4U);
  EXPECT_EQ(reports.back().total, 4U);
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
  services_.part_of = PartOfOperation{held->operation_id(), 1, part_stop.get_token()};
  steps_.apply = [this, &part_stop](const std::string& item,
                                    const std::stop_token&) -> std::expected<std::size_t, ItemFailure> {
    if (item == "stop") part_stop.request_stop();
    applied_.push_back(item);
    return item.size();
  };
  const auto stopped = run({"a", "stop", "never"});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code, CoreErrorCode::OperationCancelled);
  EXPECT_EQ(applied_, (std::vector<std::string>{"a", "stop"}));
  ASSERT_EQ(saved_.size(), 1U);
  EXPECT_EQ(saved_[0].operation_id, "test-" + std::to_string(held->operation_id()));
  EXPECT_FALSE(held->is_cancelled());
  EXPECT_EQ(coordinator_.active_count(), 1U);
}

}  // namespace
}  // namespace quillmere::core::operations
