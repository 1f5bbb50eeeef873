#include "app/commands/application_leftover_commands.h"

#include "app/commands/call_helpers.h"

namespace quillmere::app::commands {

namespace leftovers = core::applications::leftovers;

void register_application_leftover_commands(dispatch::CommandRegistry& registry,
                                            ApplicationLeftoverCommandServices services) {
  // One service for both commands: the execution checks against the scan the page was shown.
  auto service = services.service ? services.service : std::make_shared<leftovers::ApplicationLeftoverService>();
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
