#pragma once

// Small valid records of every category, for the history's tests.

#include <string>
#include <vector>

#include "core/history/operation_record.h"

namespace quillmere::core::history::testing {

inline CleanupActionResult cleanup_action(std::string rule_id, std::uint64_t released, std::uint64_t affected,
                                          std::uint64_t failed = 0,
                                          std::optional<CleanupReasonCode> reason = std::nullopt) {
  CleanupActionResult action;
  action.rule_id = std::move(rule_id);
  action.status = failed > 0 ? CleanupActionStatus::partial : CleanupActionStatus::completed;
  action.reason_code = reason;
  action.bytes_expected = released;
  action.released_bytes = released;
  action.affected_item_count = affected;
  action.failed_item_count = failed;
  return action;
}

inline ApplicationLeftoverActionResult leftover_action(std::string candidate_id, ApplicationActionStatus status,
                                                       std::uint64_t released = 0) {
  ApplicationLeftoverActionResult action;
  action.candidate_id = std::move(candidate_id);
  action.application_identifier = "org.example.editor";
  action.application_name = "Example Editor";
  action.status = status;
  if (status == ApplicationActionStatus::failed) action.reason = ApplicationLeftoverFailureReason::ownerReappeared;
  action.expected_bytes = 4096;
  action.released_bytes = released;
  return action;
}

// A deep-cleanup record holding only a cleanup half of `rules` rules.
inline OperationRecord deep_cleanup_record(std::string id, int rules = 1, bool dry_run = false) {
  OperationRecord record;
  record.operation_id = std::move(id);
  record.category = OperationCategory::deepCleanup;
  record.started_at_ms = 1'700'000'000'000;
  record.finished_at_ms = 1'700'000'005'000;
  record.dry_run = dry_run;
  CleanupOperationDetails cleanup;
  for (int rule = 0; rule < rules; ++rule) {
    cleanup.selected_rule_ids.push_back("windows.temp." + std::to_string(rule));
    cleanup.actions.push_back(cleanup_action("windows.temp." + std::to_string(rule), 100, 2));
    cleanup.expected_bytes += 100;
  }
  record.selected_item_count = static_cast<std::uint64_t>(rules);
  record.affected_item_count = 2 * static_cast<std::uint64_t>(rules);
  record.expected_bytes = cleanup.expected_bytes;
  record.released_bytes = cleanup.expected_bytes;
  record.details = OperationDetails::deep_cleanup({std::move(cleanup), std::nullopt});
  return record;
}

inline OperationRecord file_cleanup_record(std::string id,
                                           OperationCategory category = OperationCategory::largeFileCleanup,
                                           int files = 2) {
  OperationRecord record;
  record.operation_id = std::move(id);
  record.category = category;
  record.started_at_ms = 10;
  record.finished_at_ms = 20;
  FileCleanupOperationDetails details;
  for (int file = 0; file < files; ++file) {
    details.items.push_back({"/home/user/Videos/take-" + std::to_string(file) + ".mkv", FileCleanupStatus::deleted});
  }
  record.selected_item_count = static_cast<std::uint64_t>(files);
  record.affected_item_count = static_cast<std::uint64_t>(files);
  record.expected_bytes = 1 << 20;
  record.released_bytes = 1 << 20;
  record.details = OperationDetails::file_cleanup(category, std::move(details));
  return record;
}

inline OperationRecord uninstall_record(std::string id) {
  ApplicationUninstallActionResult action{"component-1",
                                          ApplicationUninstallComponentKind::nativeInstaller,
                                          ApplicationActionStatus::completed,
                                          std::nullopt,
                                          5000,
                                          5000,
                                          std::nullopt};
  ApplicationUninstallApplicationDetails application;
  application.restart_required = true;
  application.plan_id = "application-uninstall-plan-1";
  application.application_id = "app-1";
  application.application_name = "Example Editor";
  application.application_identifier = "{1234}";
  application.application_version = "2.1";
  application.installer_kind = ApplicationInstallerKind::windowsMsi;
  application.component_ids = {"component-1"};
  application.actions = {action};

  OperationRecord record;
  record.operation_id = std::move(id);
  record.category = OperationCategory::applicationUninstall;
  record.selected_item_count = 1;
  record.affected_item_count = 1;
  record.expected_bytes = 5000;
  record.released_bytes_is_estimate = true;
  record.details = OperationDetails::uninstall({"application-uninstall-batch-1", {application}, true});
  return record;
}

inline OperationRecord startup_record(std::string id) {
  StartupManagementOperationDetails details;
  details.plan_id = "startup-plan-abc";
  details.items = {{"run.example", "Example", StartupHistoryState::enabled, StartupHistoryState::disabled,
                    HistoryItemStatus::changed, std::nullopt},
                   {"task.updater", "Updater", StartupHistoryState::unknown, StartupHistoryState::removed,
                    HistoryItemStatus::failed, "permissionDenied"}};
  OperationRecord record;
  record.operation_id = std::move(id);
  record.category = OperationCategory::startupManagement;
  record.outcome = OperationOutcome::completedWithWarnings;
  record.selected_item_count = 2;
  record.affected_item_count = 1;
  record.failed_item_count = 1;
  record.details = OperationDetails::startup(std::move(details));
  return record;
}

inline OperationRecord system_optimization_record(std::string id) {
  SystemOptimizationOperationDetails details;
  details.plan_id = "settings-plan";
  details.items = {
      {"windows.visual-effects", HistoryItemStatus::changed, std::nullopt, true},
      {"windows.telemetry", HistoryItemStatus::failed, SystemSettingChangeOutcome::userCancelled, std::nullopt}};
  OperationRecord record;
  record.operation_id = std::move(id);
  record.category = OperationCategory::systemOptimization;
  record.outcome = OperationOutcome::cancelled;
  record.selected_item_count = 2;
  record.affected_item_count = 1;
  record.failed_item_count = 1;
  record.details = OperationDetails::system_optimization(std::move(details));
  return record;
}

inline OperationRecord privacy_record(std::string id) {
  PrivacyCleanupOperationDetails details;
  details.plan_id = std::string(64, 'a');
  details.time_range = PrivacyTimeRange::lastSevenDays;
  details.items = {
      {"chrome", PrivacyDataKind::browsingHistory, 42, PrivacyClearStatus::cleared, std::nullopt, "Chrome",
       "Default"},
      {"windows.recent", PrivacyDataKind::recentSearches, 0, PrivacyClearStatus::failed, "browserRunning", std::nullopt,
       std::nullopt}};
  OperationRecord record;
  record.operation_id = std::move(id);
  record.category = OperationCategory::privacyCleanup;
  record.outcome = OperationOutcome::completedWithWarnings;
  record.selected_item_count = 2;
  record.affected_item_count = 42;
  record.failed_item_count = 1;
  record.details = OperationDetails::privacy(std::move(details));
  return record;
}

// One valid record of each of the seven categories.
inline std::vector<OperationRecord> one_record_per_category() {
  return {deep_cleanup_record("deep-1"),
          file_cleanup_record("large-1"),
          file_cleanup_record("duplicate-1", OperationCategory::duplicateFileCleanup),
          uninstall_record("uninstall-1"),
          startup_record("startup-1"),
          system_optimization_record("settings-1"),
          privacy_record("privacy-1")};
}

}  // namespace quillmere::core::history::testing
