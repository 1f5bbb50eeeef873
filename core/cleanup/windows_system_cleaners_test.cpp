#include "core/cleanup/windows_system_cleaners.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/cleanup/cleanup_execution.h"
#include "core/cleanup/cleanup_test_support.h"
#include "core/cleanup/rules/rule_environment.h"
#include "core/filesystem/permanent_delete/deleter_for_tests.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::cleanup::windows_system {
namespace {

namespace fs = std::filesystem;
namespace standin = platform::windows::api::standin;
using platform::error::MutationState;
using platform::error::PlatformErrorCode;
using ::testing::HasSubstr;
using Kind = WindowsDiskCleanupKind;

TEST(WindowsSystemCleaners, EstimatesAndOutcomesMapOntoTheCleanupRecords) {
  struct RecordCase {
    WindowsDiskCleanupEstimate estimate;
    ScanItemStatus status;
    bool available, selectable;
  };
  using enum WindowsDiskCleanupAvailability;
  const std::vector<RecordCase> records{
      {{Kind::RecycleBin, Ready, 0, 0, 3}, ScanItemStatus::clean, true, false},
      {{Kind::RecycleBin, Ready, 10, 1, 3}, ScanItemStatus::found, true, true},
      {{Kind::SystemLogs, NotApplicable}, ScanItemStatus::not_applicable, false, false},
      {{Kind::UpdateCleanup, Limited}, ScanItemStatus::limited, true, false},
      {{Kind::PreviousInstallations, ElevationRequired, 0, 1}, ScanItemStatus::requires_elevation, true, false},
  };
  for (const auto& c : records) {
    const auto record = windows_system_scan_record(c.estimate);
    EXPECT_EQ(record.rule_id, disk_cleanup_kind_cleaner_id(c.estimate.kind));
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.available, c.available);
    EXPECT_EQ(record.selectable, c.selectable);
    EXPECT_EQ(record.bytes, c.estimate.bytes);
    EXPECT_EQ(record.file_count, c.estimate.item_count);
    EXPECT_EQ(record.scan_elapsed_ms, c.estimate.elapsed_ms);
    EXPECT_EQ(record.group, CleanupRuleGroup::system);
    EXPECT_FALSE(record.default_selected);
  }
  EXPECT_TRUE(windows_system_scan_record({Kind::SystemLogs}).recommended_selected);
  EXPECT_FALSE(windows_system_scan_record({Kind::UpdateCleanup}).recommended_selected);

  struct StatusCase {
    WindowsDiskCleanupExecutionStatus status;
    CleanupActionStatus action;
    std::optional<CleanupReasonCode> reason;
  };
  using enum WindowsDiskCleanupExecutionStatus;
  const std::vector<StatusCase> statuses{
      {Completed, CleanupActionStatus::completed, std::nullopt},
      {Partial, CleanupActionStatus::partial, CleanupReasonCode::itemsSkipped},
      {VerificationFailed, CleanupActionStatus::partial, CleanupReasonCode::verificationFailed},
      {Failed, CleanupActionStatus::failed, CleanupReasonCode::executionFailed},
      {Cancelled, CleanupActionStatus::blocked, CleanupReasonCode::cancelled},
  };
  for (const auto& c : statuses) {
    const auto result = windows_system_action_result(Kind::RecycleBin, {Kind::RecycleBin, c.status, 9, 7, 2, 1});
    EXPECT_EQ(result.status, c.action);
    EXPECT_EQ(result.reason_code, c.reason);
    EXPECT_EQ(result.action_kind, CleanupActionKind::delete_);
    EXPECT_EQ(
        std::tie(result.bytes_expected, result.released_bytes, result.affected_item_count, result.failed_item_count),
        std::make_tuple(9U, 7U, 2U, 1U));
  }
}

TEST(WindowsSystemCleaners, PreviousInstallationsGoOnlyThroughTheElevatedHelper) {
  const auto failing = [](PlatformErrorCode code, MutationState state) {
    ElevatedDiskCleanup elevated;
    elevated.estimate = [=]() -> std::expected<WindowsDiskCleanupEstimate, platform::error::PlatformError> {
      return std::unexpected(platform::error::make_platform_error(code, "Windows privileged process launch failed"));
    };
    elevated.execute = [=](const DiskCleanupCancellation&)
        -> std::expected<WindowsDiskCleanupExecutionResult, platform::error::PlatformError> {
      return std::unexpected(
          platform::error::make_platform_error(code, "Windows privileged process launch failed", state));
    };
    return elevated;
  };
  const std::string_view id = "special.windows-previous-installations";
  // No Windows facility at all: nothing of these runs may reach one.
  const api::WindowsApi no_facilities(api::standin::standin_test_clock());
  {
    test_support::LogCapture log;
    const auto dry = execute_windows_system_cleaner(
        no_facilities, id, true, {}, failing(PlatformErrorCode::OperationFailed, MutationState::NotAttempted),
        filesystem::permanent_delete::testing::shared_deleter_for_tests());
    EXPECT_EQ(dry.status, CleanupActionStatus::failed);
    EXPECT_EQ(dry.reason_code, CleanupReasonCode::preflightFailed);
    EXPECT_TRUE(log.lines().empty());
  }
  struct Case {
    PlatformErrorCode code;
    MutationState state;
    CleanupActionStatus status;
    CleanupReasonCode reason;
    std::string_view logged;
  };
  const std::vector<Case> cases{
      {PlatformErrorCode::UserCancelled, MutationState::NotAttempted, CleanupActionStatus::blocked,
       CleanupReasonCode::cancelled, "code=UserCancelled mutation_possible=false"},
      {PlatformErrorCode::InvalidData, MutationState::MayHaveChanged, CleanupActionStatus::partial,
       CleanupReasonCode::verificationFailed, "code=InvalidData mutation_possible=true"},
      {PlatformErrorCode::OperationFailed, MutationState::NotAttempted, CleanupActionStatus::failed,
       CleanupReasonCode::executionFailed, "code=OperationFailed mutation_possible=false"},
  };
  for (const auto& c : cases) {
    test_support::LogCapture log;
    const auto result =
        execute_windows_system_cleaner(no_facilities, id, false, {}, failing(c.code, c.state),
                                       filesystem::permanent_delete::testing::shared_deleter_for_tests());
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.reason_code, c.reason);
    EXPECT_EQ(result.failed_item_count, 1U);
    EXPECT_THAT(log.events("windows_previous_installations_elevated_execution_failed"),
                ::testing::ElementsAre(HasSubstr(c.logged)));
  }
  const auto declined =
      scan_windows_previous_installations_with_privileges(failing(PlatformErrorCode::UserCancelled, {}));
  ASSERT_FALSE(declined.has_value());
  EXPECT_EQ(declined.error().code, shared::error::CoreErrorCode::OperationCancelled);
  EXPECT_EQ(execute_windows_system_cleaner(no_facilities, "special.windows-nothing", false, {}, {},
                                           filesystem::permanent_delete::testing::shared_deleter_for_tests())
                .reason_code,
            CleanupReasonCode::cleanerUnavailable);
}

// The cleanup service over the fixture world with the Windows catalog: the scan
// shows the seven cleaners as the stand-in's handlers measure them, and an
// execution frees what they report and lands in the history.
TEST(WindowsSystemCleaners, TheCleanupServiceScansAndCleansTheWindowsAreasOfTheFixtureWorld) {
  standin::StandinTestMachine machine("disk_cleanup_machine.json");
  // Old on the file system's time, which the logs' ages are measured against.
  const auto old = fs::file_time_type::clock::from_sys(testing::file_system_time(*machine->to_host("C:\\Windows")) -
                                                       std::chrono::hours(100));
  for (const auto* log_file : {"C:\\Windows\\Logs\\CBS\\CBS.log", "C:\\Windows\\Panther\\setupact.log",
                               "C:\\Windows\\System32\\LogFiles\\WMI\\trace.etl"}) {
    fs::last_write_time(*machine->to_host(log_file), old);
  }

  test_support::TempFolder runtime{"quillmere-windows-cleanup"};
  testing::FixtureServices fixture{runtime.path()};
  const auto cache = std::make_shared<DiskCleanupCache>();
  register_windows_system_cleaners(fixture.registry, machine->api(), {}, cache, true);
  fixture.services.platform = rules::SourcePlatform::windows;
  fixture.services.environment = rules::windows_rule_environment(*machine, *machine);

  auto scan = run_cleanup_scan({}, {}, *fixture.coordinator, fixture.services, fixture.area.area().time());
  ASSERT_TRUE(scan.has_value()) << scan.error().diagnostic;
  std::map<std::string, CleanupRuleScanResult> by_id;
  for (const auto& record : scan->rules) {
    if (is_windows_system_cleaner_id(record.rule_id)) by_id[record.rule_id] = record;
  }
  ASSERT_EQ(by_id.size(), 7U);
  const auto expect = [&](std::string_view id, ScanItemStatus status, std::uint64_t bytes, std::uint64_t items) {
    const auto& record = by_id.at(std::string(id));
    EXPECT_EQ(record.status, status) << id;
    EXPECT_EQ(record.bytes, bytes) << id;
    EXPECT_EQ(record.file_count, items) << id;
  };
  expect("special.windows-recycle-bin", ScanItemStatus::found, 150, 2);
  expect("special.windows-system-logs", ScanItemStatus::found, 240, 3);
  expect("special.windows-internet-cache", ScanItemStatus::found, 400, 1);
  expect("special.windows-delivery-optimization", ScanItemStatus::found, 300, 1);
  expect("special.windows-defender-cache", ScanItemStatus::clean, 0, 0);
  expect("special.windows-update-cleanup", ScanItemStatus::found, 300, 1);
  expect("special.windows-previous-installations", ScanItemStatus::not_applicable, 0, 0);

  CleanupExecutionServices services{.cleanup = fixture.services};
  CleanupRequest request;
  request.rule_ids = {"special.windows-recycle-bin", "special.windows-system-logs", "special.windows-internet-cache",
                      "special.windows-delivery-optimization", "special.windows-update-cleanup"};
  auto executed =
      run_cleanup_execution(request, "deep-cleanup", false, {}, true, {}, {}, services, fixture.area.area());
  ASSERT_TRUE(executed.has_value()) << executed.error().diagnostic;
  EXPECT_EQ(executed->released_bytes, 150U + 240U + 400U + 300U + 300U);
  EXPECT_EQ(executed->failed_item_count, 0U);
  for (const auto& action : executed->actions) {
    EXPECT_EQ(action.status, CleanupActionStatus::completed) << action.rule_id;
  }
  EXPECT_FALSE(fs::exists(*machine->to_host("C:\\Windows\\SoftwareDistribution\\Download\\update1.cab")));
  ASSERT_EQ(fixture.area.history().list_records()->size(), 1U);
  EXPECT_EQ(executed->history_saved, true);

  const std::array<Kind, 2> after{Kind::RecycleBin, Kind::UpdateCleanup};
  for (const auto& estimate : scan_windows_disk_cleanup(machine->api(), after, {}, true, cache.get()))
    EXPECT_EQ(estimate.bytes, 0U);
}

}  // namespace
}  // namespace quillmere::core::cleanup::windows_system
