#pragma once

// The commands of system maintenance: scanning the task catalog, queueing a
// task, cancelling a queued or running one, and reading the current picture.
// Every change of a job reaches the page as "system-maintenance-job-updated".
//
// Queueing runs on the worker pool rather than in the dispatcher: opening the
// execution session may wait for a running cleanup, and the dispatcher must
// not wait with it.

#include <string>

#include "app/dispatch/dispatcher.h"
#include "base/json/record.h"
#include "core/maintenance/maintenance_records.h"
#include "core/maintenance/maintenance_service.h"

namespace quillmere::app::commands {

struct ExecuteSystemMaintenanceArguments {
  core::maintenance::SystemMaintenanceExecutionRequest request;
};
struct CancelSystemMaintenanceExecutionArguments {
  std::string execution_id;
};

inline constexpr dispatch::Command<dispatch::NoArguments, core::maintenance::SystemMaintenanceCatalog>
    kScanSystemMaintenance{{"scan_system_maintenance", "system_maintenance", dispatch::CommandMode::PooledTask,
                            dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<ExecuteSystemMaintenanceArguments, core::maintenance::SystemMaintenanceJob>
    kExecuteSystemMaintenance{{"execute_system_maintenance", "system_maintenance", dispatch::CommandMode::PooledTask,
                               dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<CancelSystemMaintenanceExecutionArguments, core::maintenance::SystemMaintenanceJob>
    kCancelSystemMaintenanceExecution{{"cancel_system_maintenance_execution", "system_maintenance",
                                       dispatch::CommandMode::Inline, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<dispatch::NoArguments, core::maintenance::SystemMaintenanceRuntime>
    kGetSystemMaintenanceRuntime{{"get_system_maintenance_runtime", "system_maintenance", dispatch::CommandMode::Inline,
                                  dispatch::Rejection::CommandError}};

struct SystemMaintenanceCommandServices {
  // The program's service; required, it outlives the registry.
  core::maintenance::SystemMaintenanceService* service = nullptr;
};

void register_system_maintenance_commands(dispatch::CommandRegistry& registry,
                                          SystemMaintenanceCommandServices services);

}  // namespace quillmere::app::commands

namespace quillmere::base::json {

template <>
struct Record<app::commands::ExecuteSystemMaintenanceArguments> {
  using T = app::commands::ExecuteSystemMaintenanceArguments;
  static constexpr std::string_view name = "ExecuteSystemMaintenanceArguments";
  static constexpr auto fields = field_list(field("request", &T::request));
};
template <>
struct Record<app::commands::CancelSystemMaintenanceExecutionArguments> {
  using T = app::commands::CancelSystemMaintenanceExecutionArguments;
  static constexpr std::string_view name = "CancelSystemMaintenanceExecutionArguments";
  static constexpr auto fields = field_list(field("executionId", &T::execution_id));
};

}  // namespace quillmere::base::json
