#pragma once

// The fixed table of maintenance tasks, the catalog scan that asks the
// platform for each task's state on this machine, and the catalog session: the
// last scanned catalog, against which every execution request is checked.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/maintenance/maintenance_records.h"
#include "core/operations/catalog_slot.h"
#include "core/shared/error/core_error.h"
#include "core/shared/operations/operation_coordinator.h"
#include "platform/error/platform_error.h"
#include "platform/host/clock.h"

namespace quillmere::core::maintenance {

inline constexpr std::string_view kMaintenanceLogTarget = "quillmere_core::system_maintenance::service";

struct SystemMaintenanceTaskDefinition {
  std::string_view task_id;
  std::uint8_t conflict_key = 0;
  std::uint64_t estimated_duration_seconds = 0;
  SystemMaintenanceCategory category = SystemMaintenanceCategory::system_repair;
  SystemMaintenanceRiskLevel risk_level = SystemMaintenanceRiskLevel::standard;
  bool requires_restart = false;
};

// The eleven tasks in catalog order.
[[nodiscard]] std::span<const SystemMaintenanceTaskDefinition> system_maintenance_task_definitions() noexcept;
// Matched byte for byte: no trimming, no case folding.
[[nodiscard]] const SystemMaintenanceTaskDefinition* find_system_maintenance_task_definition(
    std::string_view task_id) noexcept;

struct SystemMaintenanceTaskInspection {
  std::string task_id;
  bool requires_elevation = true;
  SystemMaintenanceStatus status = SystemMaintenanceStatus::unavailable;
  std::optional<SystemMaintenanceDiagnostic> diagnostic;
};

using MaintenanceInspector =
    std::function<std::expected<std::vector<SystemMaintenanceTaskInspection>, platform::error::PlatformError>(
        std::span<const std::string> task_ids, const std::function<bool()>& cancelled)>;

// The last successfully scanned catalog, under its scan id; readers get copies.
using SystemMaintenanceCatalogSession = operations::CatalogSlot<SystemMaintenanceCatalog>;

// Runs on the calling thread under a "system_maintenance_scan" operation and
// stores the catalog in `session` when it succeeds; stamped and timed on `clock` (the program's).
[[nodiscard]] std::expected<SystemMaintenanceCatalog, shared::error::CoreError> scan_system_maintenance_catalog(
    shared::operations::OperationCoordinator& coordinator, SystemMaintenanceCatalogSession& session,
    const MaintenanceInspector& inspect, const platform::host::Clock& clock);

}  // namespace quillmere::core::maintenance
