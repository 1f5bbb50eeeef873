#include "app/commands/startup_commands.h"

#include "app/commands/call_helpers.h"

namespace quillmere::app::commands {

namespace startup = core::startup;

void register_startup_commands(dispatch::CommandRegistry& registry, const core::operations::AreaServices& area,
                               StartupCommandServices services) {
  registry.add(kScanStartupCatalog,
               [context = services.context, &area](dispatch::CommandCall&, dispatch::NoArguments)
                   -> dispatch::Outcome<dispatch::Written<startup::StartupCatalog>> {
                 auto catalog = startup::scan_startup_catalog_items(context, area);
                 if (!catalog) return dispatch::refused(std::move(catalog.error()));
                 return written_lossily(*catalog);
               });
  registry.add(kPrepareStartupChange,
               [context = services.context, &area](dispatch::CommandCall&, PrepareStartupChangeArguments args)
                   -> dispatch::Outcome<dispatch::Written<startup::StartupChangePlan>> {
                 auto plan = startup::prepare_startup_change_plan(args.selection, context, area);
                 if (!plan) return dispatch::refused(std::move(plan.error()));
                 return written_lossily(*plan);
               });
  registry.add(kExecuteStartupChange,
               [context = services.context, &area](dispatch::CommandCall&, ExecuteStartupChangeArguments args)
                   -> dispatch::Outcome<dispatch::Written<startup::StartupChangeResult>> {
                 auto result =
                     startup::execute_startup_change_plan(args.plan_id, args.authorization_prompt, context, area);
                 if (!result) return dispatch::refused(std::move(result.error()));
                 return written_lossily(*result);
               });
}

}  // namespace quillmere::app::commands
