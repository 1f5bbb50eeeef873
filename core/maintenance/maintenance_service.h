#pragma once

// System maintenance as one service of the process: its catalog session and
// its execution registry, fed by the Windows tasks of the platform layer
// (elevated tasks through the maintenance helper).

#include <expected>
#include <memory>
#include <string_view>

#include "core/maintenance/maintenance_jobs.h"
#include "core/maintenance/task_catalog.h"
#include "platform/windows/system_maintenance/maintenance_helper.h"

namespace quillmere::core::maintenance {

// The inspection and run of the Windows tasks, in the core's terms.
// `machine` is the Windows facilities the tasks are inspected and run on.
[[nodiscard]] MaintenanceInspector windows_maintenance_inspector(const platform::windows::api::WindowsApi& machine);
[[nodiscard]] MaintenanceTaskRunner windows_maintenance_runner(
    const platform::windows::api::WindowsApi& machine,
    platform::windows::system_maintenance::MaintenanceHelperClientServices helper = {});

class SystemMaintenanceService {
 public:
  // `area` must outlive the service.
  SystemMaintenanceService(const operations::AreaServices& area, MaintenanceInspector inspector,
                           MaintenanceTaskRunner runner);

  [[nodiscard]] std::expected<SystemMaintenanceCatalog, shared::error::CoreError> scan();
  [[nodiscard]] SystemMaintenanceExecutions& executions() noexcept { return executions_; }
  [[nodiscard]] SystemMaintenanceCatalogSession& catalog() noexcept { return catalog_; }

 private:
  shared::operations::OperationCoordinator& coordinator_;
  // The area's, which outlives the service.
  const platform::host::Clock& clock_;
  MaintenanceInspector inspector_;
  SystemMaintenanceCatalogSession catalog_;
  SystemMaintenanceExecutions executions_;
};

}  // namespace quillmere::core::maintenance
