#include "core/cleanup/windows_system_cleaners.h"

#include <array>
#include <atomic>

#include "base/log/log.h"
#include "platform/error/bounded_text.h"

namespace quillmere::core::cleanup::windows_system {

namespace {

bool windows_system_recommended(WindowsDiskCleanupKind kind) noexcept {
  using enum WindowsDiskCleanupKind;
  return kind == SystemLogs || kind == InternetCache || kind == DeliveryOptimization || kind == DefenderCache;
}

CleanupActionKind windows_system_action_kind(WindowsDiskCleanupKind kind) noexcept {
  return kind == WindowsDiskCleanupKind::RecycleBin ? CleanupActionKind::delete_ : CleanupActionKind::command;
}

CleanupActionResult windows_system_failed_result(std::string_view id, CleanupActionKind action_kind,
                                                 CleanupActionStatus status, CleanupReasonCode reason) {
  CleanupActionResult result;
  result.rule_id = std::string(id);
  result.action_kind = action_kind;
  result.status = status;
  result.reason_code = reason;
  result.failed_item_count = 1;
  return result;
}

class WindowsSystemCleaner final : public SpecialCleaner {
 public:
  WindowsSystemCleaner(const api::WindowsApi& windows, WindowsDiskCleanupKind kind, ElevatedDiskCleanup elevated,
                       std::shared_ptr<DiskCleanupCache> cache, bool presented)
      : windows_(windows),
        kind_(kind),
        elevated_(std::move(elevated)),
        cache_(std::move(cache)),
        presented_(presented) {}

  [[nodiscard]] std::string id() const override { return std::string(disk_cleanup_kind_cleaner_id(kind_)); }
  [[nodiscard]] CleanupActionKind action_kind() const override { return windows_system_action_kind(kind_); }
  [[nodiscard]] bool accepts_source_selection() const override { return false; }

  [[nodiscard]] CleanupRuleScanResult preview(const CleanerPreviewContext& context) const override {
    if (!presented_) {
      return windows_system_scan_record({kind_, WindowsDiskCleanupAvailability::NotApplicable});
    }
    const std::array<WindowsDiskCleanupKind, 1> kinds{kind_};
    auto estimates = scan_windows_disk_cleanup(windows_, kinds, context.cancelled, true, cache_.get());
    if (estimates.empty()) return windows_system_scan_record({kind_, WindowsDiskCleanupAvailability::Limited});
    return windows_system_scan_record(estimates.front());
  }

  [[nodiscard]] CleanupActionResult execute(const CleanerExecutionContext& context) const override {
    if (!presented_) {
      return windows_system_failed_result(id(), action_kind(), CleanupActionStatus::failed,
                                          CleanupReasonCode::cleanerUnavailable);
    }
    return execute_windows_system_cleaner(windows_, id(), context.dry_run, context.cancelled, elevated_,
                                          context.deleter, cache_.get());
  }

 private:
  api::WindowsApi windows_;
  WindowsDiskCleanupKind kind_;
  ElevatedDiskCleanup elevated_;
  std::shared_ptr<DiskCleanupCache> cache_;
  bool presented_;
};

}  // namespace

bool is_windows_system_cleaner_id(std::string_view id) noexcept {
  return disk_cleanup_kind_of_cleaner_id(id).has_value();
}

bool is_recommended_windows_system_cleaner_id(std::string_view id) noexcept {
  const auto kind = disk_cleanup_kind_of_cleaner_id(id);
  return kind && windows_system_recommended(*kind);
}

CleanupRuleScanResult windows_system_scan_record(const WindowsDiskCleanupEstimate& estimate) {
  CleanupRuleScanResult record;
  record.rule_id = std::string(disk_cleanup_kind_cleaner_id(estimate.kind));
  record.category = CleanupCategory::system;
  record.group = CleanupRuleGroup::system;
  record.risk = CleanupRisk::recoverable;
  record.recommended_selected = windows_system_recommended(estimate.kind);
  record.bytes = estimate.bytes;
  record.file_count = estimate.item_count;
  record.scan_elapsed_ms = estimate.elapsed_ms;
  switch (estimate.availability) {
    case WindowsDiskCleanupAvailability::Ready: {
      const bool found = estimate.bytes > 0 || estimate.item_count > 0;
      record.status = found ? ScanItemStatus::found : ScanItemStatus::clean;
      record.available = true;
      record.selectable = found;
      break;
    }
    case WindowsDiskCleanupAvailability::NotApplicable:
      record.status = ScanItemStatus::not_applicable;
      break;
    case WindowsDiskCleanupAvailability::Limited:
      record.status = ScanItemStatus::limited;
      record.available = true;
      break;
    case WindowsDiskCleanupAvailability::ElevationRequired:
      record.status = ScanItemStatus::requires_elevation;
      record.available = true;
      break;
  }
  return record;
}

CleanupActionResult windows_system_action_result(WindowsDiskCleanupKind kind,
                                                 const WindowsDiskCleanupExecutionResult& outcome) {
  CleanupActionResult result;
  result.rule_id = std::string(disk_cleanup_kind_cleaner_id(kind));
  result.action_kind = windows_system_action_kind(kind);
  result.bytes_expected = outcome.bytes_expected;
  result.released_bytes = outcome.released_bytes;
  result.affected_item_count = outcome.affected_item_count;
  result.failed_item_count = outcome.failed_item_count;
  switch (outcome.status) {
    case WindowsDiskCleanupExecutionStatus::Completed:
      result.status = CleanupActionStatus::completed;
      break;
    case WindowsDiskCleanupExecutionStatus::Partial:
      result.status = CleanupActionStatus::partial;
      result.reason_code = CleanupReasonCode::itemsSkipped;
      break;
    case WindowsDiskCleanupExecutionStatus::VerificationFailed:
      result.status = CleanupActionStatus::partial;
      result.reason_code = CleanupReasonCode::verificationFailed;
      break;
    case WindowsDiskCleanupExecutionStatus::Failed:
      result.status = CleanupActionStatus::failed;
      result.reason_code = CleanupReasonCode::executionFailed;
      break;
    case WindowsDiskCleanupExecutionStatus::Cancelled:
      result.status = CleanupActionStatus::blocked;
      result.reason_code = CleanupReasonCode::cancelled;
      break;
  }
  return result;
}

CleanupActionResult execute_windows_system_cleaner(const api::WindowsApi& windows, std::string_view id, bool dry_run,
                                                   const DiskCleanupCancellation& cancellation,
                                                   const ElevatedDiskCleanup& elevated,
                                                   const filesystem::permanent_delete::Deleter& deleter,
                                                   DiskCleanupCache* cache) {
  const auto kind = disk_cleanup_kind_of_cleaner_id(id);
  if (!kind) {
    return windows_system_failed_result(id, CleanupActionKind::command, CleanupActionStatus::failed,
                                        CleanupReasonCode::cleanerUnavailable);
  }
  const auto action_kind = windows_system_action_kind(*kind);
  if (cancellation && cancellation()) {
    return windows_system_failed_result(id, action_kind, CleanupActionStatus::blocked, CleanupReasonCode::cancelled);
  }
  const bool previous = *kind == WindowsDiskCleanupKind::PreviousInstallations;
  if (dry_run) {
    std::optional<WindowsDiskCleanupEstimate> estimate;
    if (previous) {
      if (elevated.estimate) {
        // An elevation that fails counts as not ready; the reason is not the dry run's to report.
        if (auto measured = elevated.estimate(); measured) estimate = *measured;
      }
    } else {
      const std::array<WindowsDiskCleanupKind, 1> kinds{*kind};
      auto estimates = scan_windows_disk_cleanup(windows, kinds, cancellation, false, cache);
      if (!estimates.empty()) estimate = estimates.front();
    }
    if (!estimate || estimate->availability != WindowsDiskCleanupAvailability::Ready) {
      return windows_system_failed_result(id, action_kind, CleanupActionStatus::failed,
                                          CleanupReasonCode::preflightFailed);
    }
    CleanupActionResult result;
    result.rule_id = std::string(id);
    result.action_kind = action_kind;
    result.status = CleanupActionStatus::previewed;
    result.bytes_expected = estimate->bytes;
    return result;
  }
  if (!previous)
    return windows_system_action_result(*kind,
                                        execute_windows_disk_cleanup(windows, *kind, cancellation, cache, deleter));
  std::expected<WindowsDiskCleanupExecutionResult, platform::error::PlatformError> executed =
      std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::Unsupported,
                                                           "elevated disk cleanup is unavailable"));
  if (elevated.execute) executed = elevated.execute(cancellation);
  if (executed) return windows_system_action_result(*kind, *executed);
  const auto& error = executed.error();
  const bool may_have_changed = error.mutation_state != platform::error::MutationState::NotAttempted;
  base::log::warn(kWindowsSystemCleanupLogTarget, "windows_previous_installations_elevated_execution_failed",
                  {{"code", platform::error::platform_error_code_name(error.code)},
                   {"mutation_possible", may_have_changed},
                   {"error", platform::error::bounded_message_text(error.display_text())}});
  if (error.code == platform::error::PlatformErrorCode::UserCancelled) {
    return windows_system_failed_result(id, action_kind, CleanupActionStatus::blocked, CleanupReasonCode::cancelled);
  }
  return may_have_changed ? windows_system_failed_result(id, action_kind, CleanupActionStatus::partial,
                                                         CleanupReasonCode::verificationFailed)
                          : windows_system_failed_result(id, action_kind, CleanupActionStatus::failed,
                                                         CleanupReasonCode::executionFailed);
}

std::expected<CleanupRuleScanResult, platform::error::PlatformError> scan_windows_previous_installations_elevated(
    const ElevatedDiskCleanup& elevated) {
  if (!elevated.estimate) {
    return std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::Unsupported,
                                                                "elevated disk cleanup is unavailable"));
  }
  auto estimate = elevated.estimate();
  if (!estimate) return std::unexpected(estimate.error());
  estimate->kind = WindowsDiskCleanupKind::PreviousInstallations;
  return windows_system_scan_record(*estimate);
}

std::expected<CleanupRuleScanResult, shared::error::CoreError> scan_windows_previous_installations_with_privileges(
    const ElevatedDiskCleanup& elevated) {
  auto record = scan_windows_previous_installations_elevated(elevated);
  if (record) return *record;
  if (record.error().code == platform::error::PlatformErrorCode::UserCancelled) {
    return std::unexpected(shared::error::operation_cancelled_core_error());
  }
  return std::unexpected(shared::error::core_error_from_platform_error(record.error()));
}

void register_windows_system_cleaners(SpecialCleanerRegistry& registry, const api::WindowsApi& windows,
                                      ElevatedDiskCleanup elevated, std::shared_ptr<DiskCleanupCache> cache,
                                      bool presented) {
  for (std::size_t i = 0; i < kWindowsDiskCleanupKindCount; ++i) {
    registry.add(std::make_shared<WindowsSystemCleaner>(windows, static_cast<WindowsDiskCleanupKind>(i), elevated,
                                                        cache, presented));
  }
}

}  // namespace quillmere::core::cleanup::windows_system
