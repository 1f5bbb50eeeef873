#pragma once

// The operation records of uninstall batches, startup changes, system-setting
// changes and privacy cleanups: their identifiers, counts and outcomes follow
// from the details, so each producer only supplies what it did. Pure: no I/O.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/history/operation_record.h"
#include "platform/error/platform_error.h"

namespace quillmere::core::history {

// --- Application uninstall --------------------------------------------------

// One application of an executed batch, with the figures of its plan result.
struct UninstallApplicationOutcome {
  ApplicationUninstallApplicationDetails details;
  std::uint64_t affected_item_count = 0;
  std::uint64_t failed_item_count = 0;
  std::uint64_t released_bytes = 0;
  bool released_bytes_is_estimate = false;
};

// "application-uninstall-<operation number>-<finished_at_ms>". `released_bytes`
// is the saturating sum unless any application's figure is an estimate.
[[nodiscard]] OperationRecord build_application_uninstall_operation_record(
    std::string batch_id, std::vector<UninstallApplicationOutcome> applications, std::uint64_t expected_bytes,
    std::uint64_t operation_number, std::uint64_t started_at_ms, std::uint64_t finished_at_ms);

// --- Startup changes --------------------------------------------------------

// The failure reason of a startup item whose change failed with `code`.
[[nodiscard]] std::string_view startup_history_failure_reason(platform::error::PlatformErrorCode code);

// None when no item got a change result: such a run writes no history.
// "startup-change-" followed by the plan identifier without its
// "startup-plan-" prefix.
[[nodiscard]] std::optional<OperationRecord> build_startup_management_operation_record(
    std::string plan_id, std::vector<StartupHistoryItem> items, std::uint64_t started_at_ms,
    std::uint64_t finished_at_ms);

// --- System settings --------------------------------------------------------

[[nodiscard]] SystemSettingChangeOutcome system_setting_change_outcome(platform::error::PlatformErrorCode code);

// "system-settings-change-" and the first 24 hexadecimal digits of SHA-256 over
// "system-settings-change", NUL, the plan identifier, NUL, `started_at_ms` in decimal.
[[nodiscard]] std::string system_settings_change_operation_id(std::string_view plan_id, std::uint64_t started_at_ms);

// None when there are no items.
[[nodiscard]] std::optional<OperationRecord> build_system_optimization_operation_record(
    std::string plan_id, std::vector<SystemOptimizationHistoryItem> items, std::uint64_t started_at_ms,
    std::uint64_t finished_at_ms);

// --- Privacy ----------------------------------------------------------------

// "privacy-" followed by the plan identifier.
[[nodiscard]] OperationRecord build_privacy_cleanup_operation_record(PrivacyCleanupOperationDetails details,
                                                                     std::uint64_t started_at_ms,
                                                                     std::uint64_t finished_at_ms);

}  // namespace quillmere::core::history
