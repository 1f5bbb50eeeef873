#include "app/commands/application_leftover_commands.h"

#include "app/commands/application_uninstall_commands.h"
#include "app/commands/call_helpers.h"
#include "app/events/desktop_events.h"

namespace quillmere::app::commands {

namespace leftovers = core::applications::leftovers;
namespace uninstall = core::applications::uninstall;

void register_application_leftover_commands(dispatch::CommandRegistry& registry,
                                            const core::operations::AreaServices& area,
                                            ApplicationLeftoverCommandServices services) {
  // One service for both commands: the execution checks against the scan the page was shown.
  auto service = services.service;
  registry.add(kCloseApplicationUninstallApplications,
               [&cache = services.catalog_cache, machine_close = services.close, &area](
                   dispatch::CommandCall& call, CloseUninstallApplicationsArguments args)
                   -> dispatch::Outcome<dispatch::Written<ApplicationUninstallCloseAnswer>> {
                 auto catalog = cache.read_uninstall_catalog_cache(args.catalog_revision, false);
                 if (!catalog) {
                   return dispatch::refused(core::shared::error::make_core_error(
                       core::shared::error::CoreErrorCode::OperationFailed, "application uninstall catalog changed"));
                 }
                 auto close = machine_close;
                 close.progress = [app = call.app()](const uninstall::ApplicationUninstallCloseProgress& progress) {
                   events::emit_desktop_event(app, events::kApplicationUninstallCloseProgress, progress);
                 };
                 auto closed =
                     uninstall::close_uninstall_catalog_applications(args.request, *catalog, area.coordinator(), close);
                 if (!closed) return dispatch::refused(std::move(closed.error()));
                 cache.update_uninstall_catalog_cache_after_close(*catalog);
                 return written_lossily(ApplicationUninstallCloseAnswer{application_close_answer(closed->close_result),
                                                                        *catalog, std::move(closed->manual_close_ids)});
               });
  registry.add(kScanApplicationLeftovers,
               [service](dispatch::CommandCall&, dispatch::NoArguments)
                   -> dispatch::Outcome<dispatch::Written<leftovers::ApplicationLeftoverScanResult>> {
                 auto scan = service->scan();
                 if (!scan) return dispatch::refused(std::move(scan.error()));
                 return written_lossily(*scan);
               });
  registry.add(kExecuteApplicationLeftovers,
               [service](dispatch::CommandCall&, ExecuteApplicationLeftoversArguments args)
                   -> dispatch::Outcome<dispatch::Written<leftovers::ApplicationLeftoverExecutionResult>> {
                 auto result =
                     service->execute(std::move(args.reviewed_items), args.dry_run, args.deep_cleanup_operation_id);
                 if (!result) return dispatch::refused(std::move(result.error()));
                 return written_lossily(*result);
               });
}

}  // namespace quillmere::app::commands
