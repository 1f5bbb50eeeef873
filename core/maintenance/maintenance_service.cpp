#include "core/maintenance/maintenance_service.h"

namespace quillmere::core::maintenance {

namespace windows = platform::windows::system_maintenance;

MaintenanceInspector windows_maintenance_inspector(const platform::windows::api::WindowsApi& machine) {
  return [machine](std::span<const std::string> ids, const std::function<bool()>& cancelled)
             -> std::expected<std::vector<SystemMaintenanceTaskInspection>, platform::error::PlatformError> {
    auto inspected = windows::inspect_windows_maintenance_tasks(machine, ids, cancelled);
    if (!inspected) return std::unexpected(inspected.error());
    std::vector<SystemMaintenanceTaskInspection> out;
    for (const auto& inspection : *inspected) {
      std::optional<SystemMaintenanceDiagnostic> diagnostic;
      if (inspection.diagnostic) {
        switch (*inspection.diagnostic) {
          case windows::WindowsMaintenanceDiagnostic::tool_unavailable:
            diagnostic = SystemMaintenanceDiagnostic::tool_unavailable;
            break;
          case windows::WindowsMaintenanceDiagnostic::component_unavailable:
            diagnostic = SystemMaintenanceDiagnostic::component_unavailable;
            break;
          case windows::WindowsMaintenanceDiagnostic::check_failed:
            diagnostic = SystemMaintenanceDiagnostic::check_failed;
            break;
        }
      }
      out.push_back({inspection.task_id, inspection.requires_elevation,
                     inspection.available ? SystemMaintenanceStatus::available : SystemMaintenanceStatus::unavailable,
                     diagnostic});
    }
    return out;
  };
}

MaintenanceTaskRunner windows_maintenance_runner(const platform::windows::api::WindowsApi& machine,
                                                 windows::MaintenanceHelperClientServices helper) {
  return [machine, helper](std::string_view task_id, const std::function<bool()>& cancelled, std::string_view prompt,
                           const std::function<void(const SystemMaintenanceProgress&)>& progress)
             -> std::expected<SystemMaintenanceTaskOutcome, platform::error::PlatformError> {
    const windows::ElevatedMaintenanceRunner elevated = [helper](std::string_view task,
                                                                 const windows::MaintenanceProgressSink& sink,
                                                                 const windows::MaintenanceCancellation& stop) {
      return windows::open_system_maintenance_helper_session(task, sink, stop, helper);
    };
    auto outcome = windows::run_windows_maintenance_task(machine, task_id, cancelled, prompt, progress, elevated);
    if (!outcome) return std::unexpected(outcome.error());
    return SystemMaintenanceTaskOutcome{
        outcome->task_id,
        outcome->changed ? SystemMaintenanceMutationState::changed : SystemMaintenanceMutationState::not_changed,
        outcome->verified, outcome->requires_restart,
        outcome->started_only ? SystemMaintenanceTaskStatus::started : SystemMaintenanceTaskStatus::completed};
  };
}

SystemMaintenanceService::SystemMaintenanceService(const operations::AreaServices& area, MaintenanceInspector inspector,
                                                   MaintenanceTaskRunner runner)
    : coordinator_(area.coordinator()),
      clock_(area.time()),
      inspector_(std::move(inspector)),
      executions_(area, catalog_, std::move(runner)) {}

std::expected<SystemMaintenanceCatalog, shared::error::CoreError> SystemMaintenanceService::scan() {
  return scan_system_maintenance_catalog(coordinator_, catalog_, inspector_, clock_);
}

}  // namespace quillmere::core::maintenance
