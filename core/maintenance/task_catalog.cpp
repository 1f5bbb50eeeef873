#include "core/maintenance/task_catalog.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>

#include "base/log/log.h"

namespace quillmere::core::maintenance {
namespace {

using shared::error::CoreError;
using shared::error::CoreErrorCode;
using shared::error::make_core_error;
namespace log = base::log;
using C = SystemMaintenanceCategory;
using R = SystemMaintenanceRiskLevel;

constexpr std::array<SystemMaintenanceTaskDefinition, 11> kDefinitions{{
    {"windows.maintenance.system-integrity", 8, 900, C::system_repair, R::caution, false},
    {"windows.maintenance.search-index", 5, 120, C::search_and_interface, R::caution, false},
    {"windows.maintenance.explorer-cache", 6, 15, C::search_and_interface, R::standard, false},
    {"windows.maintenance.update-components", 11, 120, C::system_repair, R::caution, false},
    {"windows.maintenance.print-queue", 4, 30, C::system_repair, R::caution, false},
    {"windows.maintenance.performance-counters", 3, 60, C::system_repair, R::caution, false},
    {"windows.maintenance.system-disk", 9, 120, C::system_repair, R::standard, false},
    {"windows.maintenance.audio-service", 1, 15, C::system_repair, R::caution, false},
    {"windows.maintenance.store-cache", 7, 15, C::system_repair, R::standard, false},
    {"windows.maintenance.dns-cache", 2, 5, C::network, R::standard, false},
    {"windows.maintenance.time-sync", 10, 15, C::network, R::standard, false},
}};

std::size_t definition_position(std::string_view task_id) {
  for (std::size_t i = 0; i < kDefinitions.size(); ++i) {
    if (kDefinitions[i].task_id == task_id) return i;
  }
  return kDefinitions.size();
}

CoreError adapter_failure(std::string_view text) { return make_core_error(CoreErrorCode::Platform, std::string(text)); }

}  // namespace

std::span<const SystemMaintenanceTaskDefinition> system_maintenance_task_definitions() noexcept { return kDefinitions; }

const SystemMaintenanceTaskDefinition* find_system_maintenance_task_definition(std::string_view task_id) noexcept {
  const std::size_t at = definition_position(task_id);
  return at < kDefinitions.size() ? &kDefinitions[at] : nullptr;
}

std::expected<SystemMaintenanceCatalog, CoreError> scan_system_maintenance_catalog(
    shared::operations::OperationCoordinator& coordinator, SystemMaintenanceCatalogSession& session,
    const MaintenanceInspector& inspect, const platform::host::Clock& clock) {
  auto guard = coordinator.begin_operation(shared::operations::OperationKind::system_maintenance_scan);
  if (!guard) return std::unexpected(guard.error());
  const auto started = clock.now();
  std::vector<std::string> ids;
  for (const auto& definition : kDefinitions) ids.emplace_back(definition.task_id);
  const auto cancelled = [&guard] { return guard->is_cancelled(); };
  auto inspections = inspect(ids, cancelled);
  if (!inspections) return std::unexpected(shared::error::core_error_from_platform_error(inspections.error()));
  if (guard->is_cancelled()) return std::unexpected(shared::error::operation_cancelled_core_error());

  const std::uint64_t operation_id = guard->operation_id();
  std::vector<SystemMaintenanceTask> items;
  std::set<std::string> seen;
  for (const auto& inspection : *inspections) {
    if (!seen.insert(inspection.task_id).second) {
      return std::unexpected(adapter_failure("system maintenance adapter returned a duplicate task"));
    }
    const SystemMaintenanceTaskDefinition* definition = find_system_maintenance_task_definition(inspection.task_id);
    if (definition == nullptr) {
      return std::unexpected(adapter_failure("system maintenance adapter returned an unknown task"));
    }
    items.push_back(SystemMaintenanceTask{inspection.task_id, definition->category, definition->risk_level,
                                          inspection.status, inspection.requires_elevation,
                                          definition->requires_restart, definition->estimated_duration_seconds,
                                          inspection.diagnostic});
    if (inspection.status == SystemMaintenanceStatus::unavailable && log::enabled(log::Level::Info)) {
      log::info(kMaintenanceLogTarget, "system_maintenance_task_unavailable",
                {{"operation_id", operation_id},
                 {"task_id", inspection.task_id},
                 {"diagnostic", inspection.diagnostic ? "Some(" + maintenance_log_name(*inspection.diagnostic) + ")"
                                                      : std::string("None")}});
    }
  }
  if (items.size() != kDefinitions.size()) {
    return std::unexpected(adapter_failure("system maintenance adapter returned an incomplete catalog"));
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return definition_position(a.task_id) < definition_position(b.task_id);
  });

  SystemMaintenanceCatalog catalog;
  catalog.summary.item_count = items.size();
  for (const auto& item : items) {
    switch (item.status) {
      case SystemMaintenanceStatus::recommended:
        ++catalog.summary.recommended_count;
        break;
      case SystemMaintenanceStatus::available:
        ++catalog.summary.available_count;
        break;
      case SystemMaintenanceStatus::healthy:
        ++catalog.summary.healthy_count;
        break;
      case SystemMaintenanceStatus::unavailable:
        ++catalog.summary.unavailable_count;
        break;
    }
  }
  catalog.items = std::move(items);
  catalog.scanned_at_ms = clock.unix_ms();
  catalog.scan_id = "system-maintenance-" + std::to_string(operation_id) + "-" + std::to_string(catalog.scanned_at_ms);
  catalog.elapsed_ms = clock.elapsed_ms(started);
  session.put(catalog.scan_id, catalog);
  log::info(kMaintenanceLogTarget, "system_maintenance_catalog_scanned",
            {{"operation_id", operation_id},
             {"platform", "Windows"},
             {"item_count", catalog.summary.item_count},
             {"recommended_count", catalog.summary.recommended_count},
             {"available_count", catalog.summary.available_count},
             {"unavailable_count", catalog.summary.unavailable_count},
             {"elapsed_ms", catalog.elapsed_ms}});
  guard->mark_completed();
  return catalog;
}

}  // namespace quillmere::core::maintenance
