#include "core/history/category_record_builders.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "core/history/record_builders.h"

namespace quillmere::core::history {

namespace {

using platform::error::PlatformErrorCode;

template <class Item>
std::uint64_t count_status(const std::vector<Item>& items, HistoryItemStatus status) {
  return static_cast<std::uint64_t>(std::ranges::count(items, status, &Item::status));
}

// An item a stopped run was cut short in did not end as asked: it counts with the failures.
template <class Item>
std::uint64_t count_failed(const std::vector<Item>& items) {
  return count_status(items, HistoryItemStatus::failed) + count_status(items, HistoryItemStatus::cutShort);
}

}  // namespace

OperationRecord build_application_uninstall_operation_record(
    std::string batch_id, std::vector<UninstallApplicationOutcome> applications, std::uint64_t expected_bytes,
    std::uint64_t operation_number, std::uint64_t started_at_ms, std::uint64_t finished_at_ms) {
  OperationRecord record =
      new_operation_record(fmt::format("application-uninstall-{}-{}", operation_number, finished_at_ms),
                           OperationCategory::applicationUninstall, started_at_ms, finished_at_ms);
  record.expected_bytes = expected_bytes;

  bool cancelled = false;
  bool estimate = false;
  std::uint64_t released = 0;
  ApplicationUninstallOperationDetails details;
  details.batch_id = std::move(batch_id);
  details.applications.reserve(applications.size());
  for (UninstallApplicationOutcome& application : applications) {
    if (application.affected_item_count > 0) ++record.affected_item_count;
    if (application.failed_item_count > 0) ++record.failed_item_count;
    estimate = estimate || application.released_bytes_is_estimate;
    released = saturating_add(released, application.released_bytes);
    details.restart_required = details.restart_required || application.details.restart_required;
    cancelled = cancelled || std::ranges::any_of(application.details.actions, [](const auto& action) {
                  return action.status == ApplicationActionStatus::cancelled;
                });
    details.applications.push_back(std::move(application.details));
  }
  record.selected_item_count = details.applications.size();
  record.outcome = operation_outcome(cancelled, record.failed_item_count);
  record.released_bytes_is_estimate = estimate;
  if (!estimate) record.released_bytes = released;
  record.details = OperationDetails::uninstall(std::move(details));
  return record;
}

std::string_view startup_history_failure_reason(PlatformErrorCode code) {
  switch (code) {
    case PlatformErrorCode::AccessDenied:
      return "permissionDenied";
    case PlatformErrorCode::UserCancelled:
      return "userCancelled";
    case PlatformErrorCode::ItemChanged:
      return "itemChanged";
    case PlatformErrorCode::Unsupported:
      return "unsupported";
    case PlatformErrorCode::InvalidData:
    case PlatformErrorCode::InvalidPath:
    case PlatformErrorCode::Io:
    case PlatformErrorCode::OperationFailed:
      break;
  }
  return "platformFailure";
}

std::optional<OperationRecord> build_startup_management_operation_record(std::string plan_id,
                                                                         std::vector<StartupHistoryItem> items,
                                                                         std::uint64_t started_at_ms,
                                                                         std::uint64_t finished_at_ms) {
  if (items.empty()) return std::nullopt;
  constexpr std::size_t kPlanPrefixLength = std::string_view("startup-plan-").size();
  OperationRecord record =
      new_operation_record("startup-change-" + plan_id.substr(std::min(kPlanPrefixLength, plan_id.size())),
                           OperationCategory::startupManagement, started_at_ms, finished_at_ms);
  record.selected_item_count = items.size();
  record.affected_item_count = count_status(items, HistoryItemStatus::changed);
  record.failed_item_count = count_failed(items);
  // A startup change is never recorded as cancelled, even when every item was.
  record.outcome = operation_outcome(false, record.failed_item_count);
  record.details = OperationDetails::startup({std::move(plan_id), std::move(items)});
  return record;
}

SystemSettingChangeOutcome system_setting_change_outcome(PlatformErrorCode code) {
  switch (code) {
    case PlatformErrorCode::AccessDenied:
      return SystemSettingChangeOutcome::permissionDenied;
    case PlatformErrorCode::UserCancelled:
      return SystemSettingChangeOutcome::userCancelled;
    case PlatformErrorCode::ItemChanged:
      return SystemSettingChangeOutcome::settingChanged;
    case PlatformErrorCode::Unsupported:
      return SystemSettingChangeOutcome::unsupported;
    case PlatformErrorCode::InvalidData:
    case PlatformErrorCode::InvalidPath:
    case PlatformErrorCode::Io:
    case PlatformErrorCode::OperationFailed:
      break;
  }
  return SystemSettingChangeOutcome::platformFailure;
}

std::string system_settings_change_operation_id(std::string_view plan_id, std::uint64_t started_at_ms) {
  constexpr std::string_view kPrefix = "system-settings-change";
  std::string input(kPrefix);
  input.push_back('\0');
  input.append(plan_id);
  input.push_back('\0');
  input.append(std::to_string(started_at_ms));
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string id(kPrefix);
  id.push_back('-');
  for (unsigned int i = 0; i < 12 && i < length; ++i) id += fmt::format("{:02x}", digest[i]);
  return id;
}

std::optional<OperationRecord> build_system_optimization_operation_record(
    std::string plan_id, std::vector<SystemOptimizationHistoryItem> items, std::uint64_t started_at_ms,
    std::uint64_t finished_at_ms) {
  if (items.empty()) return std::nullopt;
  OperationRecord record = new_operation_record(system_settings_change_operation_id(plan_id, started_at_ms),
                                                OperationCategory::systemOptimization, started_at_ms, finished_at_ms);
  record.selected_item_count = items.size();
  record.affected_item_count = count_status(items, HistoryItemStatus::changed);
  record.failed_item_count = count_failed(items);
  const bool cancelled = std::ranges::any_of(items, [](const SystemOptimizationHistoryItem& item) {
    return item.failure_reason == SystemSettingChangeOutcome::userCancelled;
  });
  record.outcome = operation_outcome(cancelled, record.failed_item_count);
  record.details = OperationDetails::system_optimization({std::move(plan_id), false, std::move(items)});
  return record;
}

OperationRecord build_privacy_cleanup_operation_record(PrivacyCleanupOperationDetails details,
                                                       std::uint64_t started_at_ms, std::uint64_t finished_at_ms) {
  OperationRecord record = new_operation_record("privacy-" + details.plan_id, OperationCategory::privacyCleanup,
                                                started_at_ms, finished_at_ms);
  std::uint64_t cancelled = 0;
  for (const PrivacyCleanupHistoryItem& item : details.items) {
    record.affected_item_count = saturating_add(record.affected_item_count, item.affected_item_count);
    if (item.status == PrivacyClearStatus::failed) ++record.failed_item_count;
    if (item.status == PrivacyClearStatus::cancelled) ++cancelled;
  }
  record.selected_item_count = details.items.size();
  record.outcome = cancelled == details.items.size()               ? OperationOutcome::cancelled
                   : record.failed_item_count > 0 || cancelled > 0 ? OperationOutcome::completedWithWarnings
                                                                   : OperationOutcome::completed;
  record.details = OperationDetails::privacy(std::move(details));
  return record;
}

}  // namespace quillmere::core::history
