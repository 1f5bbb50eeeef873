#include "app/commands/feedback_commands.h"

#include <memory>
#include <span>
#include <utility>

#include "app/commands/command_error.h"
#include "core/updates/update_schedule.h"

namespace quillmere::app::commands {
namespace {

namespace feedback = core::feedback;

dispatch::CommandError feedback_refusal(std::string_view operation, feedback::FeedbackFailure failure) {
  // The page sees "operationFailed" for every kind; the kind itself goes to the log.
  return command_error_from_failure_text(operation, feedback::feedback_failure_code(failure));
}

}  // namespace

std::expected<void, platform::error::PlatformError> start_feedback_drafts(
    const desktop::host::AppHandle& app, const std::filesystem::path& local_data_folder,
    const core::filesystem::permanent_delete::Deleter& deleter) {
  if (local_data_folder.empty() || !local_data_folder.is_absolute()) {
    return std::unexpected(desktop::host::setup_failure("the application's local data folder is unknown"));
  }
  auto store = std::make_shared<feedback::FeedbackDraftStore>(feedback::create_feedback_store(local_data_folder));
  desktop::host::AppHandle handle = app;  // a handle is a shared view; managing goes through a copy
  handle.manage(store);
  app.runtime().spawn_blocking([stale = *store, deleter] { feedback::remove_stale_feedback_drafts(stale, deleter); });
  return {};
}

#ifndef QUILLMERE_FEEDBACK_SERVICE_ORIGIN
#define QUILLMERE_FEEDBACK_SERVICE_ORIGIN ""
#endif

void register_feedback_commands(dispatch::CommandRegistry& registry, FeedbackCommandServices services) {
  auto transport =
      std::shared_ptr<core::assistant::HttpsTransport>(core::assistant::make_curl_https_transport(
          services.clock.steady(), {services.ca_file}));
  const std::string origin = services.origin.value_or(QUILLMERE_FEEDBACK_SERVICE_ORIGIN);
  registry.add(kSubmitFeedback,
               [transport, origin, plain = services.allow_plain_http, clock = services.clock](
                   dispatch::CommandCall& call,
                   SubmitFeedbackArguments args) -> dispatch::Outcome<feedback::SubmitFeedbackResult> {
                 const auto& log_folder = call.app().paths().log;
                 if (log_folder.empty()) {
                   return dispatch::refused(
                       command_error_from_failure_text(call.name(), "the application log folder is unknown"));
                 }
                 auto store = call.state<feedback::FeedbackDraftStore>("store");
                 if (!store) return dispatch::refused_text(std::move(store.error().text));
                 feedback::FeedbackService service{clock, origin, call.app().context().package_information.version_text,
                                                   core::updates::os_version_text(), transport.get(), plain};
                 auto sent = feedback::submit_feedback(**store, args.request, log_folder,
                                                       feedback::feedback_log_redaction_from_process(), service);
                 if (!sent) return dispatch::refused(feedback_refusal(call.name(), sent.error()));
                 return std::move(*sent);
               });
  registry.add(
      kStageFeedbackAttachment,
      [](dispatch::CommandCall& call, RawBodyArguments) -> dispatch::Outcome<feedback::FeedbackAttachment> {
        auto store = call.state<feedback::FeedbackDraftStore>("store");
        if (!store) return dispatch::refused_text(std::move(store.error().text));
        const auto& request = call.invoke_call();
        if (!request.is_bytes()) {
          return dispatch::refused(feedback_refusal(call.name(), feedback::FeedbackFailure::InvalidAttachment));
        }
        const auto name_header = request.header(kFeedbackFileNameHeader);
        const auto type_header = request.header(kFeedbackMimeTypeHeader);
        const std::string file_name = feedback::decode_feedback_file_name_header(
            name_header ? std::optional<std::string_view>(*name_header) : std::nullopt);
        const std::string mime_type = feedback::read_feedback_mime_type_header(
            type_header ? std::optional<std::string_view>(*type_header) : std::nullopt);
        auto staged = feedback::stage_feedback_attachment_file(**store, file_name, mime_type, request.body());
        if (!staged) return dispatch::refused(feedback_refusal(call.name(), staged.error()));
        return std::move(*staged);
      });
  registry.add(kDiscardFeedbackAttachments,
               [](dispatch::CommandCall& call, DiscardFeedbackAttachmentsArguments args) -> dispatch::Outcome<void> {
                 auto store = call.state<feedback::FeedbackDraftStore>("store");
                 if (!store) return dispatch::refused_text(std::move(store.error().text));
                 feedback::discard_feedback_draft_files(**store, args.tokens);
                 return {};
               });
}

}  // namespace quillmere::app::commands
