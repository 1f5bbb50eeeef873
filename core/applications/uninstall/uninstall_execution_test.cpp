#include "core/applications/uninstall/uninstall_execution.h"
#include "core/applications/uninstall/uninstall_preparation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/operations/area_services_for_tests.h"
#include "core/operations/operation_notes_test_support.h"
#include "platform/host/process.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::applications::uninstall {
namespace {

using RunReason = ApplicationUninstallFailureReason;
using RunStatus = ApplicationActionStatus;
using RunStage = ApplicationUninstallExecutionStage;
using platform::inventory::RegisteredUninstall;
using platform::windows::uninstall::NativeRegistrationState;
using shared::operations::OperationKind;

ApplicationUninstallCandidate run_candidate(std::string id, std::uint64_t bytes) {
  ApplicationUninstallCandidate c;
  c.application_id = id;
  c.primary_identifier = "key-" + id;
  c.name = "Name " + id;
  c.version = "1.0";
  c.capability = ApplicationUninstallCapability::ready;
  c.installer_kind = ApplicationInstallerKind::windowsRegistered;
  c.known_executable_paths = {"C:\\Program Files\\" + id + "\\app.exe"};
  c.uninstall_method = RegisteredUninstall{
      "key-" + id, std::string(64, 'd'), bytes, true, true, platform::inventory::RegisteredCommandKind::executable};
  return c;
}

ApplicationUninstallCatalog run_catalog_of(std::vector<ApplicationUninstallCandidate> candidates) {
  ApplicationUninstallCatalog c;
  c.catalog_actionable = true;
  c.catalog_revision = "revision-1";
  c.candidates = std::move(candidates);
  return c;
}

class UninstallExecutionTest : public ::testing::Test {
 protected:
  test_support::TempFolder runtime_{"quillmere-uninstall-run"};
  operations::testing::AreaServicesForTests area_{runtime_.path()};
  shared::operations::OperationCoordinator& coordinator_ = area_.coordinator();
  ApplicationUninstallCatalog catalog_ =
      run_catalog_of({run_candidate("app-a", 100), run_candidate("app-b", 200), run_candidate("app-c", 300)});
  std::map<std::string, NativeUninstallOutcome> answers_;
  std::vector<std::string> uninstalled_;
  std::vector<ApplicationUninstallExecutionProgressEvent> events_;
  std::string cancel_during_;
  UninstallBatchServices services_;

  // The records the history keeps, oldest first.
  std::vector<history::OperationRecord> saved() {
    auto records = area_.history().list_records().value();
    return {records.rbegin(), records.rend()};
  }

  std::expected<ApplicationUninstallBatchResult, shared::error::CoreError> run(
      const ApplicationUninstallBatchPlan& plan, bool dry_run) {
    return run_application_uninstall_batch(plan, dry_run, services_, area_.area());
  }

  void SetUp() override {
    services_.scan_catalog = [this](std::uint64_t, const std::stop_token&)
        -> std::expected<ApplicationUninstallCatalog, shared::error::CoreError> { return catalog_; };
    services_.query_state = [](const NativeUninstallCommand&)
        -> std::expected<NativeRegistrationState, platform::windows::uninstall::NativeUninstallError> {
      return NativeRegistrationState::installed;
    };
    services_.execution.target_running = [](const UninstallCloseTarget&) -> std::expected<bool, std::string> {
      return false;
    };
    services_.execution.run_native = [this](const NativeComponentInspection& inspection, const std::string&,
                                            const std::stop_token&, const UninstallerStarted&) -> NativeUninstallOutcome {
      uninstalled_.push_back(inspection.application_id);
      if (inspection.application_id == cancel_during_)
        coordinator_.cancel_operation_of_kind(OperationKind::applications);
      const auto it = answers_.find(inspection.application_id);
      return it == answers_.end() ? NativeUninstallOutcome(NativeUninstallAnswer::completed) : it->second;
    };
    services_.progress = [this](const ApplicationUninstallExecutionProgressEvent& e) { events_.push_back(e); };
  }

  ApplicationUninstallBatchPlan batch(const std::vector<std::string>& ids) {
    std::vector<ApplicationUninstallPlan> plans;
    for (const auto& id : ids) {
      const auto& c = *std::ranges::find(catalog_.candidates, id, &ApplicationUninstallCandidate::application_id);
      const auto inspection = inspect_native_uninstall_component(c, "revision-1", services_.query_state, area_.now_ms()).value();
      plans.push_back(
          build_uninstall_plan_from_inspection(inspection, std::vector{inspection.components[0].component_id},
                                               area_.now_ms())
              .value());
    }
    return new_application_uninstall_batch_plan("revision-1", plans, area_.now_ms()).value();
  }

  std::vector<std::pair<RunStage, std::optional<std::string>>> stages() const {
    std::vector<std::pair<RunStage, std::optional<std::string>>> out;
    for (const auto& e : events_) out.emplace_back(e.stage, e.current_application_id);
    return out;
  }
};

TEST_F(UninstallExecutionTest, EachApplicationEndsAsItsUninstallerAndTheRecheckDecide) {
  catalog_.candidates.push_back(run_candidate("app-d", 400));
  answers_["app-b"] = NativeUninstallAnswer::completed_restart_required;
  answers_["app-c"] = std::unexpected(RunReason::removalUnconfirmed);
  answers_["app-d"] = NativeUninstallAnswer::detached;
  const auto plan = batch({"app-a", "app-b", "app-c", "app-d"});
  const auto result = run(plan, false).value();

  ASSERT_EQ(result.results.size(), 4U);
  EXPECT_EQ(result.results[0].actions[0].status, RunStatus::completed);
  EXPECT_EQ(result.results[0].released_bytes, 100U);
  EXPECT_TRUE(result.results[0].released_bytes_is_estimate);
  EXPECT_TRUE(result.results[1].restart_required);
  EXPECT_EQ(result.results[2].actions[0].reason, RunReason::removalUnconfirmed);
  EXPECT_FALSE(result.results[2].dry_run);
  EXPECT_EQ(result.results[3].actions[0].status, RunStatus::cancelled);
  EXPECT_EQ(result.results[3].actions[0].reason, RunReason::externalUninstallerContinuing);
  EXPECT_EQ(result.affected_application_count, 2U);
  EXPECT_EQ(result.failed_application_count, 1U);
  EXPECT_TRUE(result.restart_required);
  EXPECT_TRUE(result.results[0].history_saved);

  ASSERT_EQ(saved().size(), 1U);
  const auto saved_records = saved();
  const auto& record = saved_records[0];
  EXPECT_EQ(record.category, history::OperationCategory::applicationUninstall);
  EXPECT_EQ(record.outcome, history::OperationOutcome::cancelled);
  EXPECT_EQ(record.released_bytes, std::nullopt);
  EXPECT_TRUE(record.released_bytes_is_estimate);
  EXPECT_TRUE(record.operation_id.starts_with("application-uninstall-"));

  // One validating event, two per application, one finalizing.
  const auto seen = stages();
  ASSERT_EQ(seen.size(), 10U);
  EXPECT_EQ(seen.front(), std::pair(RunStage::validating, std::optional<std::string>()));
  EXPECT_EQ(seen[1], std::pair(RunStage::uninstalling, std::optional<std::string>("app-a")));
  EXPECT_EQ(seen[2], std::pair(RunStage::uninstalling, std::optional<std::string>("app-a")));
  EXPECT_EQ(seen.back(), std::pair(RunStage::finalizing, std::optional<std::string>()));
  EXPECT_EQ(events_[2].completed_application_count, 1U);
  EXPECT_EQ(events_.back().completed_application_count, 4U);
  EXPECT_EQ(events_.back().completed_applications[3].status, ApplicationUninstallOutcome::cancelled);
}

TEST_F(UninstallExecutionTest, ACancelledBatchRecordsTheApplicationsItDidNotReachAsCancelled) {
  cancel_during_ = "app-a";
  const test_support::LogCapture log;
  const auto result = run(batch({"app-a", "app-b", "app-c"}), false).value();
  EXPECT_EQ(uninstalled_, std::vector<std::string>{"app-a"});
  EXPECT_EQ(result.results[0].actions[0].status, RunStatus::completed);
  for (std::size_t i : {1, 2}) {
    EXPECT_EQ(result.results[i].actions[0].status, RunStatus::cancelled);
    EXPECT_EQ(result.results[i].actions[0].reason, std::nullopt);
    EXPECT_EQ(result.results[i].application_name, "Name " + result.results[i].application_id);
  }
  EXPECT_EQ(stages().size(), 8U);
  ASSERT_EQ(saved().size(), 1U);
  EXPECT_EQ(saved()[0].outcome, history::OperationOutcome::cancelled);
  EXPECT_EQ(log.events("application_uninstall_item_finished").size(), 3U);
  const auto finished = log.events("application_uninstall_batch_finished");
  ASSERT_EQ(finished.size(), 1U);
  EXPECT_NE(finished[0].find("cancelled_application_count=2"), std::string::npos);
  EXPECT_EQ(coordinator_.active_count(), 0U);
}

// Killed while the second uninstaller ran, once it had done its work: its registration is gone from
// the catalog, which the next start scans once, so the application was uninstalled (by its
// native uninstaller, its size as an estimate); the third was not reached. The run was interrupted.
TEST_F(UninstallExecutionTest, AnUninstallerThatEndedJustBeforeTheKillIsRecordedAsDone) {
  const auto plan = batch({"app-a", "app-b", "app-c"});
  services_.execution.run_native = [&](const NativeComponentInspection& inspection, const std::string&,
                                       const std::stop_token&, const UninstallerStarted&) -> NativeUninstallOutcome {
    uninstalled_.push_back(inspection.application_id);
    if (inspection.application_id != "app-b") return NativeUninstallAnswer::completed;
    // Its registration goes as its uninstaller ends; the program is killed before it hears so.
    std::erase_if(catalog_.candidates, [](const auto& c) { return c.application_id == "app-b"; });
    throw operations::testing::SimulatedCrash{};
  };
  EXPECT_THROW((void)run(plan, false), operations::testing::SimulatedCrash);
  EXPECT_EQ(uninstalled_, (std::vector<std::string>{"app-a", "app-b"}));
  ASSERT_TRUE(saved().empty());

  operations::NoteRecovery recovery;
  recovery.save = [this](history::OperationRecord record) {
    return operations::save_recovered_record(area_.history(), std::move(record));
  };
  int scans = 0;
  recovery.judges[history::OperationCategory::applicationUninstall] = [&](history::OperationRecord record,
                                                                          const operations::StoppedItems& stopped) {
    return judge_stopped_uninstall(std::move(record), stopped, [&]() {
      ++scans;
      return std::expected<ApplicationUninstallCatalog, shared::error::CoreError>(catalog_);
    }, uninstaller_lookup(area_.area().processes()));
  };
  EXPECT_EQ(operations::recover_operation_notes(area_.notes_folder(), {}, recovery, area_.area().time()), 1U);
  EXPECT_EQ(scans, 1);
  ASSERT_EQ(saved().size(), 1U);
  const auto saved_records = saved();
  const auto& record = saved_records[0];
  EXPECT_EQ(record.outcome, history::OperationOutcome::interrupted);
  const auto& applications = std::get<3>(record.details).applications;
  ASSERT_EQ(applications.size(), 3U);
  EXPECT_EQ(applications[0].actions[0].status, RunStatus::completed);
  ASSERT_EQ(applications[1].actions.size(), 1U);
  EXPECT_EQ(applications[1].actions[0].status, RunStatus::completed);
  EXPECT_EQ(applications[1].actions[0].kind, ApplicationUninstallComponentKind::nativeInstaller);
  EXPECT_EQ(applications[1].actions[0].released_bytes, 200U);
  EXPECT_EQ(applications[2].actions[0].status, RunStatus::notReached);
  EXPECT_EQ(record.affected_item_count, 2U);
  EXPECT_EQ(record.failed_item_count, 0U);
  EXPECT_EQ(record.released_bytes, std::nullopt);
  EXPECT_TRUE(record.released_bytes_is_estimate);
}

// Killed while the second uninstaller ran on: the note kept the uninstaller as it started, and the
// next start finds it still running (the process it noted, this test's own, is there), so the
// application is still running, not failed, and no scan is needed. Each later look answers it as
// running while it runs; once it has ended, the look settles it against its catalog, completed
// when its registration is gone and failed (removal unconfirmed) when it is still there, and
// rewrites the stored record. A look at a catalog that is not complete leaves it as it is.
TEST_F(UninstallExecutionTest, AnUninstallerThatOutlivesTheKillRunsOnUntilALaterLookSettlesIt) {
  struct Case {
    const char* end;
    bool registration_left;
    RunStatus status;
    std::optional<RunReason> reason;
    std::uint64_t affected;
    std::uint64_t failed;
  };
  for (const auto& c : {Case{"removed", false, RunStatus::completed, std::nullopt, 2, 0},
                        Case{"kept", true, RunStatus::failed, RunReason::removalUnconfirmed, 1, 1}}) {
    SCOPED_TRACE(c.end);
    ASSERT_TRUE(area_.history().clear_records());
    catalog_ = run_catalog_of({run_candidate("app-a", 100), run_candidate("app-b", 200), run_candidate("app-c", 300)});
    const auto plan = batch({"app-a", "app-b", "app-c"});
    services_.execution.run_native = [&](const NativeComponentInspection& inspection, const std::string&,
                                         const std::stop_token&, const UninstallerStarted& started) -> NativeUninstallOutcome {
      if (inspection.application_id != "app-b") return NativeUninstallAnswer::completed;
      started(platform::host::current_process_id());
      throw operations::testing::SimulatedCrash{};
    };
    EXPECT_THROW((void)run(plan, false), operations::testing::SimulatedCrash);

    bool runs = true;
    const UninstallerLookup lookup = [&runs, this](const history::UninstallerProcess& process) {
      EXPECT_EQ(process.pid, platform::host::current_process_id());
      return runs && uninstaller_still_runs(area_.area().processes(), process);
    };
    int scans = 0;
    operations::NoteRecovery recovery;
    recovery.save = [this](history::OperationRecord record) {
      return operations::save_recovered_record(area_.history(), std::move(record));
    };
    recovery.judges[history::OperationCategory::applicationUninstall] = [&](history::OperationRecord record,
                                                                            const operations::StoppedItems& stopped) {
      return judge_stopped_uninstall(
          std::move(record), stopped,
          [&]() {
            ++scans;
            return std::expected<ApplicationUninstallCatalog, shared::error::CoreError>(catalog_);
          },
          lookup);
    };
    EXPECT_EQ(operations::recover_operation_notes(area_.notes_folder(), {}, recovery, area_.area().time()), 1U);
    EXPECT_EQ(scans, 0);
    const auto still = saved().at(0);
    const auto& running = std::get<3>(still.details).applications.at(1).actions.at(0);
    EXPECT_EQ(running.status, RunStatus::stillRunning);
    ASSERT_TRUE(running.uninstaller);
    EXPECT_EQ(running.uninstaller->start_time, platform::host::running_process(platform::host::current_process_id())->identity.start_time);
    EXPECT_EQ(still.failed_item_count, 0U);

    EXPECT_EQ(settle_running_uninstalls(area_.history(), catalog_, lookup), (std::set<std::string>{"app-b"}));
    EXPECT_EQ(saved().at(0), still);
    runs = false;
    auto incomplete = catalog_;
    incomplete.catalog_actionable = false;
    EXPECT_TRUE(settle_running_uninstalls(area_.history(), incomplete, lookup).empty());
    EXPECT_EQ(saved().at(0), still);

    if (!c.registration_left) {
      std::erase_if(catalog_.candidates, [](const auto& candidate) { return candidate.application_id == "app-b"; });
    }
    EXPECT_TRUE(settle_running_uninstalls(area_.history(), catalog_, lookup).empty());
    const auto records = saved();
    ASSERT_EQ(records.size(), 1U);
    const auto& settled = records[0];
    EXPECT_EQ(settled.operation_id, still.operation_id);
    const auto& action = std::get<3>(settled.details).applications.at(1).actions.at(0);
    EXPECT_EQ(action.status, c.status);
    EXPECT_EQ(action.reason, c.reason);
    EXPECT_FALSE(action.uninstaller);
    EXPECT_EQ(settled.affected_item_count, c.affected);
    EXPECT_EQ(settled.failed_item_count, c.failed);
    EXPECT_TRUE(settle_running_uninstalls(area_.history(), catalog_, lookup).empty());
    EXPECT_EQ(saved().at(0), settled);
  }
}

TEST_F(UninstallExecutionTest, EveryPlanIsCheckedAgainstTheCatalogOfTheRun) {
  const auto plan = batch({"app-a", "app-b", "app-c"});
  // After preparation: a running application, a changed uninstaller, a vanished one.
  catalog_.candidates[0].capability = ApplicationUninstallCapability::applicationRunning;
  std::get<RegisteredUninstall>(*catalog_.candidates[1].uninstall_method).uninstaller_digest = std::string(64, 'e');
  catalog_.candidates.pop_back();
  test_support::LogCapture log;
  const auto result = run(plan, false).value();
  // Said once, of the run's own record: the records noted ahead of time say nothing.
  EXPECT_EQ(log.events("application_uninstall_history_identity_missing").size(), 1U);
  EXPECT_TRUE(uninstalled_.empty());
  EXPECT_EQ(result.results[0].actions[0].reason, RunReason::applicationRunning);
  EXPECT_EQ(result.results[1].actions[0].reason, RunReason::componentChanged);
  EXPECT_EQ(result.results[2].actions[0].reason, RunReason::applicationUnavailable);
  // The history needs every application in the catalog of the run.
  EXPECT_TRUE(saved().empty());
  EXPECT_FALSE(result.results[0].history_saved);

  // An application started after the resolution is caught by the recheck.
  catalog_ = run_catalog_of({run_candidate("app-a", 100)});
  services_.execution.target_running = [](const UninstallCloseTarget& t) -> std::expected<bool, std::string> {
    return t.executable_paths == std::vector<std::string>{"C:\\Program Files\\app-a\\app.exe"};
  };
  EXPECT_EQ(run(batch({"app-a"}), false)->results[0].actions[0].reason, RunReason::applicationRunning);
  services_.execution.target_running = [](const UninstallCloseTarget&) -> std::expected<bool, std::string> {
    return std::unexpected(std::string("process list unreadable"));
  };
  EXPECT_EQ(run(batch({"app-a"}), false)->results[0].actions[0].reason, RunReason::processStateUnavailable);
  EXPECT_TRUE(uninstalled_.empty());
}

TEST_F(UninstallExecutionTest, RefusalsBeforeAnythingRunsAndTheDryRun) {
  auto tampered = batch({"app-a"});
  ++tampered.expected_bytes;
  const auto refused = run(tampered, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().diagnostic, "application uninstall batch plan integrity validation failed");
  EXPECT_TRUE(events_.empty());

  catalog_.catalog_actionable = false;
  const auto not_actionable = run(batch({"app-a"}), false);
  EXPECT_EQ(not_actionable.error().diagnostic, "application uninstall catalog is not actionable");
  EXPECT_EQ(stages().size(), 1U);
  catalog_.catalog_actionable = true;

  {
    const auto busy = coordinator_.begin_operation(OperationKind::applications);
    ASSERT_TRUE(busy.has_value());
    events_.clear();
    EXPECT_FALSE(run(batch({"app-a"}), false).has_value());
    EXPECT_TRUE(events_.empty());
  }

  const auto preview = run(batch({"app-a", "app-b"}), true).value();
  EXPECT_TRUE(preview.dry_run);
  EXPECT_EQ(preview.previewed_application_count, 2U);
  EXPECT_FALSE(preview.results[0].history_saved);
  EXPECT_TRUE(uninstalled_.empty());
  EXPECT_TRUE(saved().empty());
  const auto seen = stages();
  ASSERT_EQ(seen.size(), 4U);
  EXPECT_EQ(seen[1], std::pair(RunStage::validating, std::optional<std::string>("app-a")));
  EXPECT_EQ(seen[3].first, RunStage::finalizing);
}

TEST_F(UninstallExecutionTest, PreparationSealsTheSelectionAndPreviewsIt) {
  std::vector<ApplicationUninstallBatchSelection> selections;
  for (const std::string id : {"app-b", "app-a"}) {
    const auto& c = *std::ranges::find(catalog_.candidates, id, &ApplicationUninstallCandidate::application_id);
    selections.push_back({id, {c.components.empty() ? "component-x" : c.components[0].component_id}});
  }
  const auto inspected =
      inspect_native_uninstall_component(catalog_.candidates[0], "revision-1", services_.query_state, 1);
  ASSERT_TRUE(inspected.has_value());
  selections[1].component_ids = {inspected->components[0].component_id};
  const auto other = inspect_native_uninstall_component(catalog_.candidates[1], "revision-1", services_.query_state, 1);
  selections[0].component_ids = {other->components[0].component_id};

  const auto prepared = plan_uninstall_batch(7, selections, catalog_, services_.query_state, area_.area().time());
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ(prepared->plan.plans[0].application_id, "app-a");
  EXPECT_TRUE(verify_application_uninstall_batch_plan(prepared->plan).has_value());
  EXPECT_TRUE(prepared->preview.dry_run);
  EXPECT_EQ(prepared->preview.previewed_application_count, 2U);
  EXPECT_EQ(prepared->preview.expected_bytes, 300U);

  struct Case {
    std::vector<ApplicationUninstallBatchSelection> selections;
    std::string message;
  };
  const std::vector<Case> refusals{
      {{}, "application uninstall batch contains no applications"},
      {{{" app-a", {"component-1"}}}, "application uninstall batch selection is invalid"},
      {{{"app-a", {}}}, "application uninstall batch selection is invalid"},
      {{{"app-a", {"component-1", "component-1"}}}, "application uninstall batch selection is invalid"},
      {{{"app-a", {"component-1"}}, {"app-a", {"component-2"}}}, "application uninstall batch selection is invalid"},
  };
  for (const auto& c : refusals) EXPECT_EQ(validate_uninstall_batch_selection(c.selections).error(), c.message);
  EXPECT_EQ(plan_uninstall_batch(7, {{"app-z", {"component-1"}}}, catalog_, services_.query_state, area_.area().time()).error(),
            "application uninstall candidate is unavailable");
  catalog_.candidates[0].capability = ApplicationUninstallCapability::protectedApplication;
  EXPECT_EQ(plan_uninstall_batch(7, selections, catalog_, services_.query_state, area_.area().time()).error(),
            "application is not ready for uninstall planning");
}

}  // namespace
}  // namespace quillmere::core::applications::uninstall
