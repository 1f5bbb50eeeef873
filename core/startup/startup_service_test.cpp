#include "core/startup/startup_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "core/operations/area_services_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::startup {
namespace {

namespace ws = platform::windows::startup;

PlatformStartupItem run_item(std::string id, StartupConfiguredState state) {
  PlatformStartupItem item;
  item.source_kind = StartupSourceKind::registryRun;
  item.provider_item_id = std::move(id);
  item.display_name = item.provider_item_id;
  item.configured_state = state;
  item.control_capability = StartupControlCapability::toggleable;
  return item;
}

class StartupService : public ::testing::Test {
 protected:
  StartupService() {
    area_.set_now_ms(1'700'000'000'000);
    area_.when_clock_read([this] {
      // The clock is read as the run begins, inside the running operation.
      if (cancel_at_clock_) {
        cancel_at_clock_ = false;
        coordinator_.cancel_operation_of_kind(shared::operations::OperationKind::startup_change);
      }
    });
    context_.list_sources = [this](std::function<bool()>) {
      PlatformStartupSourceScan scan;
      scan.source_id = "windows.registry.run";
      scan.items = items_;
      return std::vector{scan};
    };
    context_.apply_changes =
        [this](std::span<const ws::PlatformStartupChangeRequest> requests,
               const std::string&) -> std::expected<ws::StartupChangeResults, platform::error::PlatformError> {
      ++apply_calls_;
      if (cancel_in_call_) {
        shared::operations::cancel_operation_on(&coordinator_, shared::operations::OperationKind::startup_change);
      }
      if (answer_) return *answer_;
      ws::StartupChangeResults results;
      for (const auto& request : requests) {
        results.push_back(
            ws::PlatformStartupChangeOutcome{request.item.configured_state, StartupConfiguredState::disabled, true});
      }
      return results;
    };
  }

  // The records the history keeps, oldest first.
  std::vector<history::OperationRecord> saved() {
    auto records = area_.history().list_records().value();
    return {records.rbegin(), records.rend()};
  }

  StartupChangePlan plan_disabling(std::vector<std::string> provider_ids) {
    const auto catalog = scan_startup_catalog_items(context_, area_.area());
    EXPECT_TRUE(catalog);
    StartupChangeSelection selection{catalog->scan_id, {}, StartupDesiredState::disabled};
    for (const auto& id : provider_ids) {
      selection.item_ids.push_back(derive_startup_item_id("item", {"windows.registry.run", id}));
    }
    auto plan = prepare_startup_change_plan(selection, context_, area_.area());
    EXPECT_TRUE(plan) << plan.error().diagnostic;
    return *plan;
  }

  test_support::TempFolder runtime_;
  operations::testing::AreaServicesForTests area_{runtime_.path()};
  shared::operations::OperationCoordinator& coordinator_ = area_.coordinator();
  StartupServiceContext context_{.windows = platform::windows::api::WindowsApi(area_.area().time())};
  std::vector<PlatformStartupItem> items_{run_item("registry:a", StartupConfiguredState::enabled),
                                          run_item("registry:b", StartupConfiguredState::enabled)};
  std::optional<std::expected<ws::StartupChangeResults, platform::error::PlatformError>> answer_;
  int apply_calls_ = 0;
  bool cancel_at_clock_ = false;
  bool cancel_in_call_ = false;
};

TEST_F(StartupService, ThePlanIdSealsRevisionStateItemsAndExpiry) {
  const std::vector<StartupChangePlanItem> items{{"x"}, {"y"}};
  const auto id = derive_startup_change_plan_id("rev", StartupDesiredState::disabled, items, 5);
  EXPECT_EQ(id.size(), 37u);
  EXPECT_TRUE(id.starts_with("startup-plan-"));
  EXPECT_NE(derive_startup_change_plan_id("rev", StartupDesiredState::disabled, items, 6), id);
  EXPECT_NE(derive_startup_change_plan_id("rev", StartupDesiredState::enabled, items, 5), id);
  EXPECT_NE(derive_startup_change_plan_id("rev2", StartupDesiredState::disabled, items, 5), id);
  EXPECT_NE(derive_startup_change_plan_id("rev", StartupDesiredState::disabled, std::span(items).first(1), 5), id);
  EXPECT_EQ(unique_startup_item_ids({"b", "a", "b", "b"}), (std::vector<std::string>{"b", "a"}));
}

// A plan is prepared only from the catalog the user was shown: never scanned
// in this program, or scanned again since, it is refused with its own text.
TEST_F(StartupService, APlanIsPreparedOnlyFromTheCatalogLastShown) {
  const auto first = scan_startup_catalog_items(context_, area_.area());
  ASSERT_TRUE(first);
  const StartupChangeSelection selection{first->scan_id,
                                         {derive_startup_item_id("item", {"windows.registry.run", "registry:a"})},
                                         StartupDesiredState::disabled};
  auto other_program = context_;
  other_program.state = make_startup_service_state();
  const auto unscanned = prepare_startup_change_plan(selection, other_program, area_.area());
  ASSERT_FALSE(unscanned);
  EXPECT_EQ(unscanned.error().diagnostic, "startup catalog session is unavailable");
  area_.set_now_ms(area_.now_ms() + 1);
  ASSERT_TRUE(scan_startup_catalog_items(context_, area_.area()));
  const auto replaced = prepare_startup_change_plan(selection, context_, area_.area());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().diagnostic, "startup catalog session has expired");
}

TEST_F(StartupService, APlanRunsOnceBeforeItExpires) {
  const auto plan = plan_disabling({"registry:a", "registry:a", "registry:a"});
  ASSERT_EQ(plan.items.size(), 1u);
  EXPECT_EQ(plan.expires_at_ms, area_.now_ms() + 300'000);

  // Another program in the same process keeps its own plans: it cannot run this one.
  auto other_program = context_;
  other_program.state = make_startup_service_state();
  const auto elsewhere = execute_startup_change_plan(plan.plan_id, "", other_program, area_.area());
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().diagnostic, "startup change plan is unavailable or has been replaced");

  // A tampered id (upper case) names no stored plan and leaves the stored one in place.
  std::string upper = plan.plan_id;
  std::transform(upper.begin() + 13, upper.end(), upper.begin() + 13, [](char c) { return std::toupper(c); });
  if (upper != plan.plan_id) {
    const auto refused = execute_startup_change_plan(upper, "", context_, area_.area());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().diagnostic, "startup change plan is unavailable or has been replaced");
  }
  area_.set_now_ms(plan.expires_at_ms);  // exactly at the expiry still runs
  const auto ran = execute_startup_change_plan(plan.plan_id, "", context_, area_.area());
  ASSERT_TRUE(ran) << ran.error().diagnostic;
  EXPECT_EQ(ran->changed_count, 1u);
  const auto again = execute_startup_change_plan(plan.plan_id, "", context_, area_.area());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().diagnostic, "startup change plan is unavailable or has been replaced");

  const auto late = plan_disabling({"registry:b"});
  area_.set_now_ms(late.expires_at_ms + 1);
  auto expired = execute_startup_change_plan(late.plan_id, "", context_, area_.area());
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().diagnostic, "startup change plan has expired");
  expired = execute_startup_change_plan(late.plan_id, "", context_, area_.area());
  EXPECT_EQ(expired.error().diagnostic, "startup change plan is unavailable or has been replaced");
  EXPECT_EQ(apply_calls_, 1);
}

// Nothing left to change: the platform is still asked, with an empty batch, the catalog is read
// again, and the run keeps no record.
TEST_F(StartupService, APlanWithNothingToChangeAsksThePlatformWithAnEmptyBatchAndKeepsNoRecord) {
  items_ = {run_item("registry:a", StartupConfiguredState::disabled)};
  const auto plan = plan_disabling({"registry:a"});
  ASSERT_TRUE(plan.items.empty());
  ASSERT_EQ(plan.skipped_items.size(), 1u);
  std::vector<std::size_t> batch_sizes;
  const auto apply = context_.apply_changes;
  context_.apply_changes = [&](std::span<const ws::PlatformStartupChangeRequest> requests, const std::string& prompt) {
    batch_sizes.push_back(requests.size());
    return apply(requests, prompt);
  };
  test_support::LogCapture log;
  const auto ran = execute_startup_change_plan(plan.plan_id, "", context_, area_.area());
  ASSERT_TRUE(ran) << ran.error().diagnostic;
  EXPECT_EQ(batch_sizes, std::vector<std::size_t>{0});
  EXPECT_EQ(ran->changed_count, 0u);
  EXPECT_EQ(ran->failed_count, 0u);
  EXPECT_TRUE(ran->items.empty());
  EXPECT_TRUE(ran->catalog.has_value());
  EXPECT_TRUE(saved().empty());
  EXPECT_EQ(log.events("startup_change_completed").size(), 1u);
}

TEST_F(StartupService, AHistoryThatCannotTakeTheRecordIsLoggedAndTheChangeStands) {
  const auto plan = plan_disabling({"registry:a"});
  area_.refuse_history("history is full");
  test_support::LogCapture log;
  const auto ran = execute_startup_change_plan(plan.plan_id, "", context_, area_.area());
  ASSERT_TRUE(ran) << ran.error().diagnostic;
  EXPECT_EQ(ran->changed_count, 1u);
  const auto failed = log.events("startup_history_save_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].starts_with("startup_history_save_failed history_operation_id=")) << failed[0];
  EXPECT_TRUE(failed[0].ends_with(" error=history is full")) << failed[0];
  EXPECT_FALSE(failed[0].contains(" operation_id=")) << failed[0];
}

TEST_F(StartupService, AWrongResultCountFailsEveryItemAsPossiblyChanged) {
  const auto plan = plan_disabling({"registry:a", "registry:b"});
  answer_ = ws::StartupChangeResults{ws::PlatformStartupChangeOutcome{}};
  const auto ran = execute_startup_change_plan(plan.plan_id, "", context_, area_.area());
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->failed_count, 2u);
  for (const auto& item : ran->items) {
    EXPECT_EQ(item.failure_reason, StartupChangeFailureReason::platformFailure);
    // What the plan was made from, not an unknown state: the reason tells the rest.
    EXPECT_EQ(item.configured_state, StartupConfiguredState::enabled);
  }
  ASSERT_EQ(saved().size(), 1u);
  EXPECT_EQ(saved()[0].outcome, history::OperationOutcome::completedWithWarnings);
  EXPECT_EQ(saved()[0].failed_item_count, 2u);
}

// The runner notes the record before the batch as it would stand if the program stopped in it; a
// change that then succeeds says so, and only so, in the log: no item is logged as failed.
TEST_F(StartupService, AGoodChangeLogsEachItemAsCompletedAndNoneAsFailed) {
  const auto plan = plan_disabling({"registry:a", "registry:b"});
  test_support::LogCapture log;
  const auto ran = execute_startup_change_plan(plan.plan_id, "", context_, area_.area());
  ASSERT_TRUE(ran) << ran.error().diagnostic;
  EXPECT_EQ(ran->changed_count, 2u);
  EXPECT_TRUE(log.events("startup_change_item_failed").empty()) << log.events("startup_change_item_failed")[0];
  EXPECT_EQ(log.events("startup_change_item_completed").size(), 2u);
  ASSERT_EQ(saved().size(), 1u);
  EXPECT_EQ(saved()[0].outcome, history::OperationOutcome::completed);
  // The run ended and its record was saved: no note is left for the next start.
  EXPECT_TRUE(std::filesystem::is_empty(area_.notes_folder()));
}

// A stop before the platform call leaves every item untouched and says so item by item; a stop
// during the call changes nothing of what the call did, and every item reports it.
TEST_F(StartupService, AStopAnswersEachItemForWhatWasDoneToIt) {
  const struct {
    std::string_view name;
    bool before;
    int calls;
    std::uint64_t changed;
    std::uint64_t failed;
  } cases[] = {{"before the batch", true, 0, 0, 2}, {"during the batch", false, 1, 2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    apply_calls_ = 0;
    ASSERT_TRUE(area_.history().clear_records().has_value());
    const auto plan = plan_disabling({"registry:a", "registry:b"});
    cancel_at_clock_ = c.before;
    cancel_in_call_ = !c.before;
    test_support::LogCapture log;
    const auto ran = execute_startup_change_plan(plan.plan_id, "", context_, area_.area());
    ASSERT_TRUE(ran) << ran.error().diagnostic;
    EXPECT_EQ(apply_calls_, c.calls);
    EXPECT_EQ(ran->changed_count, c.changed);
    EXPECT_EQ(ran->failed_count, c.failed);
    ASSERT_EQ(ran->items.size(), 2u);
    for (const auto& item : ran->items) {
      EXPECT_EQ(item.configured_state, c.before ? StartupConfiguredState::enabled : StartupConfiguredState::disabled);
      if (c.before) {
        EXPECT_EQ(item.failure_reason, StartupChangeFailureReason::userCancelled);
      }
    }
    const auto failures = log.events("startup_change_item_failed");
    EXPECT_EQ(failures.size(), c.before ? 2u : 0u);
    for (const auto& line : failures) {
      EXPECT_NE(line.find("failure_stage=before_native_change reason=UserCancelled mutation_state=not_attempted "
                          "diagnostic_detail=none"),
                std::string::npos)
          << line;
    }
    EXPECT_EQ(log.events("startup_change_completed").size(), 1u);
    ASSERT_EQ(saved().size(), 1u);
    EXPECT_EQ(saved()[0].failed_item_count, c.failed);
  }
}

TEST_F(StartupService, HistoryItemsMapStatesAndLeaveOutItemsWithoutResult) {
  std::vector<StartupChangePlanItem> planned(3);
  planned[0] = {"a", "A", {}, {}, StartupConfiguredState::notApplicable, StartupDesiredState::removed};
  planned[1] = {"b", "B", {}, {}, StartupConfiguredState::disabled, StartupDesiredState::enabled};
  planned[2] = {"c", "C", {}, {}, StartupConfiguredState::enabled, StartupDesiredState::disabled};
  const std::vector<StartupChangeItemResult> results{
      {"b", StartupChangeStatus::failed, StartupConfiguredState::disabled, false,
       StartupChangeFailureReason::verificationFailed},
      {"a", StartupChangeStatus::changed, StartupConfiguredState::notApplicable, true, std::nullopt}};
  const auto items = build_startup_history_items(planned, results);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].previous_state, history::StartupHistoryState::unknown);
  EXPECT_EQ(items[0].desired_state, history::StartupHistoryState::removed);
  EXPECT_EQ(items[1].failure_reason, "verificationFailed");
}

}  // namespace
}  // namespace quillmere::core::startup
