#include "core/shared/operations/operation_kind.h"

#include <array>

#include "base/json/record.h"

// The names are the operation's identity in logs and in the error text of a refused claim.
template <>
struct quillmere::base::json::Enum<quillmere::core::shared::operations::OperationKind> {
  static constexpr std::string_view name = "OperationKind";
  static constexpr std::array<std::string_view, quillmere::core::shared::operations::kOperationKindCount> names = {
      "cleanup_scan",
      "analysis",
      "large_files",
      "duplicate_files",
      "application_scan",
      "application_leftover_scan",
      "application_preparation",
      "applications",
      "application_leftover_cleanup",
      "application_close",
      "cleanup",
      "permanent_delete",
      "startup_scan",
      "startup_change",
      "system_settings_scan",
      "system_settings_change",
      "system_maintenance_scan",
      "system_maintenance_execution",
      "privacy_scan",
      "privacy_execution",
  };
};
static_assert(static_cast<std::size_t>(quillmere::core::shared::operations::OperationKind::privacy_execution) + 1 ==
              quillmere::core::shared::operations::kOperationKindCount);

template <>
struct quillmere::base::json::Enum<quillmere::core::shared::operations::OperationResource> {
  static constexpr std::string_view name = "OperationResource";
  static constexpr std::array<std::string_view, 5> names = {
      "filesystem_mutation",        "startup_configuration",         "privacy_data",
      "system_maintenance_session", "system_settings_configuration",
  };
};

namespace quillmere::core::shared::operations {
namespace {

using R = OperationResource;
using M = ClaimMode;

// Scans of a configuration share it with each other but not with a change of
// it; executions that delete or rewrite files also hold filesystem_mutation so
// that no two of them rewrite the disk at once.
constexpr ResourceClaim kStartupScan[] = {{R::startup_configuration, M::Shared}};
constexpr ResourceClaim kStartupChange[] = {{R::startup_configuration, M::Exclusive}};
constexpr ResourceClaim kSettingsScan[] = {{R::system_settings_configuration, M::Shared}};
constexpr ResourceClaim kSettingsChange[] = {{R::system_settings_configuration, M::Exclusive}};
constexpr ResourceClaim kMaintenanceScan[] = {{R::system_maintenance_session, M::Shared}};
constexpr ResourceClaim kMaintenanceExecution[] = {{R::filesystem_mutation, M::Exclusive},
                                                   {R::system_maintenance_session, M::Exclusive}};
constexpr ResourceClaim kPrivacyScan[] = {{R::privacy_data, M::Exclusive}};
constexpr ResourceClaim kPrivacyExecution[] = {{R::privacy_data, M::Exclusive}, {R::filesystem_mutation, M::Exclusive}};

}  // namespace

std::string_view operation_kind_name(OperationKind kind) noexcept { return base::json::enum_name(kind); }

std::optional<OperationKind> parse_operation_kind(std::string_view name) noexcept {
  return base::json::enum_from_name<OperationKind>(name);
}

std::string_view operation_resource_name(OperationResource resource) noexcept {
  return base::json::enum_name(resource);
}

std::span<const ResourceClaim> operation_kind_claims(OperationKind kind) noexcept {
  switch (kind) {
    case OperationKind::startup_scan:
      return kStartupScan;
    case OperationKind::startup_change:
      return kStartupChange;
    case OperationKind::system_settings_scan:
      return kSettingsScan;
    case OperationKind::system_settings_change:
      return kSettingsChange;
    case OperationKind::system_maintenance_scan:
      return kMaintenanceScan;
    case OperationKind::system_maintenance_execution:
      return kMaintenanceExecution;
    case OperationKind::privacy_scan:
      return kPrivacyScan;
    case OperationKind::privacy_execution:
      return kPrivacyExecution;
    default:
      return {};
  }
}

bool claims_conflict(std::span<const ResourceClaim> a, std::span<const ResourceClaim> b) noexcept {
  for (const ResourceClaim& left : a) {
    for (const ResourceClaim& right : b) {
      if (left.resource == right.resource && (left.mode == M::Exclusive || right.mode == M::Exclusive)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace quillmere::core::shared::operations
