#include "app/commands/feedback_commands.h"

#include <memory>
#include <span>
#include <utility>

#include "app/commands/command_error.h"

namespace quillmere::app::commands {
namespace {

namespace feedback = core::feedback;

dispatch::CommandError feedback_refusal(std::string_view operation, feedback::FeedbackFailure failure) {
  // The page sees "operationFailed" for every kind; the kind itself goes to the log.
  return command_error_from_failure_text(operation, feedback::feedback_failure_code(failure));
}

}  // namespace

std::expected<void, std::string> start_feedback_drafts(const desktop::host::AppHandle& app,
                                                       const std::filesystem::path& local_data_folder) {
  if (local_data_folder.empty() || !local_data_folder.is_absolute()) {
    return std::unexpected(std::string("the application's local data folder is unknown"));
  }
  auto store = std::make_shared<feedback::FeedbackDraftStore>(feedback::create_feedback_store(local_data_folder));
  desktop::host::AppHandle handle = app;  // a handle is a shared view; managing goes through a copy
  handle.manage(store);
  app.runtime().spawn_blocking([stale = *store] { feedback::remove_stale_feedback_drafts(stale); });
  return {};
}

void register_feedback_commands(dispatch::CommandRegistry& registry) {
  registry.add(
      kStageFeedbackAttachment,
      [](dispatch::CommandCall& call, RawBodyArguments) -> dispatch::Outcome<feedback::FeedbackAttachment> {
        auto store = call.state<feedback::FeedbackDraftStore>("store");
        if (!store) return dispatch::refused_text(std::move(store.error()));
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
                 if (!store) return dispatch::refused_text(std::move(store.error()));
                 feedback::discard_feedback_draft_files(**store, args.tokens);
                 return {};
               });
}

}  // namespace quillmere::app::commands
