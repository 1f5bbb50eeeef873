#include "app/commands/system_maintenance_commands.h"

#include "app/events/desktop_events.h"

namespace quillmere::app::commands {

namespace maintenance = core::maintenance;

void register_system_maintenance_commands(dispatch::CommandRegistry& registry,
                                          SystemMaintenanceCommandServices services) {
  const auto service = [chosen = services.service]() -> maintenance::SystemMaintenanceService& { return *chosen; };
  registry.add(kScanSystemMaintenance,
               [service](dispatch::CommandCall&,
                         dispatch::NoArguments) -> dispatch::Outcome<maintenance::SystemMaintenanceCatalog> {
                 auto catalog = service().scan();
                 if (!catalog) return dispatch::refused(std::move(catalog.error()));
                 return std::move(*catalog);
               });
  registry.add(
      kExecuteSystemMaintenance,
      [service](dispatch::CommandCall& call,
                ExecuteSystemMaintenanceArguments args) -> dispatch::Outcome<maintenance::SystemMaintenanceJob> {
        // One sink per request, kept by its job: every later change of the job goes to the page.
        auto job = service().executions().enqueue(
            args.request, [app = call.app()](const maintenance::SystemMaintenanceJob& snapshot) {
              events::emit_desktop_event(app, events::kSystemMaintenanceJobUpdated, snapshot);
            });
        if (!job) return dispatch::refused(std::move(job.error()));
        return std::move(*job);
      });
  registry.add(kCancelSystemMaintenanceExecution,
               [service](dispatch::CommandCall&, CancelSystemMaintenanceExecutionArguments args)
                   -> dispatch::Outcome<maintenance::SystemMaintenanceJob> {
                 auto job = service().executions().cancel(args.execution_id);
                 if (!job) return dispatch::refused(std::move(job.error()));
                 return std::move(*job);
               });
  registry.add(kGetSystemMaintenanceRuntime,
               [service](dispatch::CommandCall&,
                         dispatch::NoArguments) -> dispatch::Outcome<maintenance::SystemMaintenanceRuntime> {
                 auto runtime = service().executions().runtime();
                 if (!runtime) return dispatch::refused(std::move(runtime.error()));
                 return std::move(*runtime);
               });
}

}  // namespace quillmere::app::commands
