#include "app/commands/privacy_commands.h"

#include <utility>

#include "app/commands/call_helpers.h"
#include "app/events/desktop_events.h"

namespace quillmere::app::commands {

namespace privacy = core::privacy;

void register_privacy_commands(dispatch::CommandRegistry& registry, PrivacyCommandServices services) {
  auto service = std::move(services.service);
  registry.add(
      kScanPrivacy,
      [service](dispatch::CommandCall& call,
                ScanPrivacyArguments args) -> dispatch::Outcome<dispatch::Written<privacy::PrivacyScanResult>> {
        auto app = call.app();
        auto result = service->scan(args.request.time_range, [app](const privacy::PrivacyScanProgress& p) {
          events::emit_desktop_event(app, events::kPrivacyScanProgress, p);
        });
        if (!result) return dispatch::refused(std::move(result.error()));
        return written_lossily(*result);
      });
  registry.add(
      kGetPrivacyDetails,
      [service](dispatch::CommandCall&,
                GetPrivacyDetailsArguments args) -> dispatch::Outcome<dispatch::Written<privacy::PrivacyDetailsPage>> {
        auto page = service->details(args.request);
        if (!page) return dispatch::refused(std::move(page.error()));
        return written_lossily(*page);
      });
  registry.add(kPreparePrivacyExecution,
               [service](dispatch::CommandCall&, PreparePrivacyExecutionArguments args)
                   -> dispatch::Outcome<dispatch::Written<privacy::PrivacyExecutionPlan>> {
                 auto plan = service->prepare(args.request.scan_id, args.request.tokens);
                 if (!plan) return dispatch::refused(std::move(plan.error()));
                 return written_lossily(*plan);
               });
  registry.add(kRefreshPrivacyBrowserStatus,
               [service](dispatch::CommandCall&, RefreshPrivacyBrowserStatusArguments args)
                   -> dispatch::Outcome<dispatch::Written<privacy::PrivacyBrowserStatus>> {
                 auto status = service->browser_status(args.request.plan_id, args.request.source_ids);
                 if (!status) return dispatch::refused(std::move(status.error()));
                 return written_lossily(*status);
               });
  registry.add(
      kClosePrivacyBrowsers,
      [service](dispatch::CommandCall&,
                ClosePrivacyBrowsersArguments args) -> dispatch::Outcome<dispatch::Written<ApplicationCloseAnswer>> {
        auto closed = service->close_browsers(args.request.plan_id, args.request.source_ids, args.request.mode);
        if (!closed) return dispatch::refused(std::move(closed.error()));
        return written_lossily(application_close_answer(*closed));
      });
  registry.add(
      kExecutePrivacy,
      [service](dispatch::CommandCall& call,
                ExecutePrivacyArguments args) -> dispatch::Outcome<dispatch::Written<privacy::PrivacyExecutionResult>> {
        auto app = call.app();
        auto result = service->execute(args.request.plan_id, args.request.excluded_source_ids,
                                       [app](const privacy::PrivacyExecutionProgress& p) {
                                         events::emit_desktop_event(app, events::kPrivacyExecutionProgress, p);
                                       });
        if (!result) return dispatch::refused(std::move(result.error()));
        return written_lossily(*result);
      });
}

}  // namespace quillmere::app::commands
