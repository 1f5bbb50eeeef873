#include "core/history/category_record_builders.h"

#include <gtest/gtest.h>

#include "core/history/history_test_support.h"
#include "core/history/record_validation.h"

namespace quillmere::core::history {
namespace {

using platform::error::PlatformErrorCode;

UninstallApplicationOutcome uninstall_outcome(std::string id, ApplicationActionStatus status, std::uint64_t released,
                                              bool estimate) {
  UninstallApplicationOutcome outcome;
  outcome.details.application_id = std::move(id);
  outcome.details.restart_required = status == ApplicationActionStatus::completed && estimate;
  outcome.details.actions = {{"c", ApplicationUninstallComponentKind::cache, status, std::nullopt, released, released, std::nullopt}};
  outcome.affected_item_count = status == ApplicationActionStatus::completed ? 1 : 0;
  outcome.failed_item_count = status == ApplicationActionStatus::failed ? 1 : 0;
  outcome.released_bytes = released;
  outcome.released_bytes_is_estimate = estimate;
  return outcome;
}

TEST(UninstallRecordBuilder, CountsApplicationsAndKeepsEstimatesUnmeasured) {
  const OperationRecord record = build_application_uninstall_operation_record(
      "application-uninstall-batch-7",
      {uninstall_outcome("a", ApplicationActionStatus::completed, 5000, true),
       uninstall_outcome("b", ApplicationActionStatus::failed, 0, false)},
      9000, 42, 100, 200);
  EXPECT_EQ(record.operation_id, "application-uninstall-42-200");
  EXPECT_EQ(record.selected_item_count, 2u);
  EXPECT_EQ(record.affected_item_count, 1u);
  EXPECT_EQ(record.failed_item_count, 1u);
  EXPECT_EQ(record.expected_bytes, 9000u);
  EXPECT_TRUE(record.released_bytes_is_estimate);
  EXPECT_FALSE(record.released_bytes.has_value());
  EXPECT_EQ(record.outcome, OperationOutcome::completedWithWarnings);
  EXPECT_TRUE(std::get<3>(record.details).restart_required);
  EXPECT_TRUE(validate_history_record(record));
}

TEST(UninstallRecordBuilder, MeasuredBytesSaturateAndCancellationWins) {
  const OperationRecord record = build_application_uninstall_operation_record(
      "b",
      {uninstall_outcome("a", ApplicationActionStatus::completed, UINT64_MAX, false),
       uninstall_outcome("b", ApplicationActionStatus::cancelled, 1, false),
       uninstall_outcome("c", ApplicationActionStatus::failed, 0, false)},
      0, 1, 0, 0);
  EXPECT_EQ(record.released_bytes, std::optional<std::uint64_t>(UINT64_MAX));
  EXPECT_EQ(record.outcome, OperationOutcome::cancelled);
  EXPECT_FALSE(std::get<3>(record.details).restart_required);
}

StartupHistoryItem startup_item(std::string id, HistoryItemStatus status,
                                std::optional<std::string> reason = std::nullopt) {
  return {std::move(id), "Item", StartupHistoryState::enabled, StartupHistoryState::disabled, status, reason};
}

TEST(StartupRecordBuilder, IdentifierCountsAndOutcome) {
  EXPECT_FALSE(build_startup_management_operation_record("startup-plan-abc", {}, 1, 2).has_value());

  const auto record = build_startup_management_operation_record(
      "startup-plan-0123abcd",
      {startup_item("a", HistoryItemStatus::changed), startup_item("b", HistoryItemStatus::unchanged),
       startup_item("c", HistoryItemStatus::failed, "itemChanged")},
      1, 2);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->operation_id, "startup-change-0123abcd");
  EXPECT_EQ(record->selected_item_count, 3u);
  EXPECT_EQ(record->affected_item_count, 1u);
  EXPECT_EQ(record->failed_item_count, 1u);
  EXPECT_EQ(record->outcome, OperationOutcome::completedWithWarnings);
  EXPECT_EQ(std::get<4>(record->details).plan_id, std::optional<std::string>("startup-plan-0123abcd"));
  EXPECT_TRUE(validate_history_record(*record));

  // Every item cancelled by the user is still not a cancelled operation.
  const auto cancelled = build_startup_management_operation_record(
      "startup-plan-x", {startup_item("a", HistoryItemStatus::failed, "userCancelled")}, 1, 2);
  EXPECT_EQ(cancelled->outcome, OperationOutcome::completedWithWarnings);
}

TEST(ChangeFailureReasons, FollowThePlatformCode) {
  struct Case {
    PlatformErrorCode code;
    std::string_view startup;
    SystemSettingChangeOutcome setting;
  };
  const Case cases[] = {
      {PlatformErrorCode::AccessDenied, "permissionDenied", SystemSettingChangeOutcome::permissionDenied},
      {PlatformErrorCode::UserCancelled, "userCancelled", SystemSettingChangeOutcome::userCancelled},
      {PlatformErrorCode::ItemChanged, "itemChanged", SystemSettingChangeOutcome::settingChanged},
      {PlatformErrorCode::Unsupported, "unsupported", SystemSettingChangeOutcome::unsupported},
      {PlatformErrorCode::InvalidData, "platformFailure", SystemSettingChangeOutcome::platformFailure},
      {PlatformErrorCode::InvalidPath, "platformFailure", SystemSettingChangeOutcome::platformFailure},
      {PlatformErrorCode::Io, "platformFailure", SystemSettingChangeOutcome::platformFailure},
      {PlatformErrorCode::OperationFailed, "platformFailure", SystemSettingChangeOutcome::platformFailure},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(startup_history_failure_reason(c.code), c.startup);
    EXPECT_EQ(system_setting_change_outcome(c.code), c.setting);
  }
}

TEST(SystemOptimizationRecordBuilder, IdentifierCountsAndOutcome) {
  EXPECT_EQ(system_settings_change_operation_id("settings-plan-1", 1'700'000'000'000),
            "system-settings-change-f79f271f6f1fa8b6e25510d2");
  EXPECT_FALSE(build_system_optimization_operation_record("p", {}, 1, 2).has_value());

  std::vector<SystemOptimizationHistoryItem> items = {
      {"a", HistoryItemStatus::changed, std::nullopt, true},
      {"b", HistoryItemStatus::unchanged, std::nullopt, false},
      {"c", HistoryItemStatus::failed, SystemSettingChangeOutcome::platformFailure, true},
  };
  auto record = build_system_optimization_operation_record("settings-plan-1", items, 1'700'000'000'000, 5);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->operation_id, "system-settings-change-f79f271f6f1fa8b6e25510d2");
  EXPECT_EQ(record->affected_item_count, 1u);
  EXPECT_EQ(record->failed_item_count, 1u);
  EXPECT_EQ(record->outcome, OperationOutcome::completedWithWarnings);
  EXPECT_FALSE(std::get<5>(record->details).restoration);
  EXPECT_TRUE(validate_history_record(*record));

  items[2].failure_reason = SystemSettingChangeOutcome::userCancelled;
  EXPECT_EQ(build_system_optimization_operation_record("p", items, 1, 2)->outcome, OperationOutcome::cancelled);
}

PrivacyCleanupHistoryItem privacy_item(PrivacyClearStatus status, std::uint64_t removed = 0,
                                       std::optional<std::string> reason = std::nullopt) {
  return {"source", PrivacyDataKind::cookies, removed, status, std::move(reason), "Source", std::nullopt, 0, std::nullopt};
}

TEST(PrivacyRecordBuilder, OutcomeTable) {
  using S = PrivacyClearStatus;
  struct Case {
    const char* name;
    std::vector<PrivacyCleanupHistoryItem> items;
    OperationOutcome expected;
  };
  const std::vector<Case> cases = {
      {"no items", {}, OperationOutcome::cancelled},
      {"all cancelled", {privacy_item(S::cancelled), privacy_item(S::cancelled)}, OperationOutcome::cancelled},
      {"one cancelled",
       {privacy_item(S::cleared, 3), privacy_item(S::cancelled)},
       OperationOutcome::completedWithWarnings},
      {"a browser running stops the rest",
       {privacy_item(S::failed, 0, "browserRunning"), privacy_item(S::cancelled, 0, "preflightBlocked")},
       OperationOutcome::completedWithWarnings},
      {"cleared and unchanged", {privacy_item(S::cleared, 3), privacy_item(S::unchanged)}, OperationOutcome::completed},
  };
  for (const Case& c : cases) {
    const auto record = build_privacy_cleanup_operation_record({"plan", PrivacyTimeRange::today, c.items}, 1, 2);
    EXPECT_EQ(record.outcome, c.expected) << c.name;
  }

  const auto record = build_privacy_cleanup_operation_record(
      {"plan",
       PrivacyTimeRange::allTime,
       {privacy_item(S::failed, 2, "partiallyCleared"), privacy_item(S::cleared, UINT64_MAX)}},
      1, 2);
  EXPECT_EQ(record.operation_id, "privacy-plan");
  EXPECT_EQ(record.selected_item_count, 2u);
  EXPECT_EQ(record.affected_item_count, UINT64_MAX);
  EXPECT_EQ(record.failed_item_count, 1u);
  EXPECT_TRUE(validate_history_record(record));
}

}  // namespace
}  // namespace quillmere::core::history
