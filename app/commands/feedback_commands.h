#pragma once

// Feedback attachments: "stage_feedback_attachment" takes one file as the raw request body (its
// name and type in headers) and stages it privately; "discard_feedback_attachments" forgets
// staged files the page no longer needs. Nothing here sends anything anywhere.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/dispatch/dispatcher.h"
#include "base/json/record.h"
#include "core/feedback/feedback_drafts.h"
#include "core/feedback/feedback_submission.h"
#include "desktop/host/app.h"

namespace quillmere::app::commands {

// The arguments of a command whose request is a raw body with headers, not an argument object.
struct RawBodyArguments {};

struct DiscardFeedbackAttachmentsArguments {
  std::vector<std::string> tokens;
};

inline constexpr std::string_view kFeedbackFileNameHeader = "x-quillmere-file-name";
inline constexpr std::string_view kFeedbackMimeTypeHeader = "x-quillmere-mime-type";

inline constexpr dispatch::Command<RawBodyArguments, core::feedback::FeedbackAttachment> kStageFeedbackAttachment{
    {"stage_feedback_attachment", "feedback", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
struct SubmitFeedbackArguments {
  core::feedback::SubmitFeedbackRequest request;
};

inline constexpr dispatch::Command<SubmitFeedbackArguments, core::feedback::SubmitFeedbackResult> kSubmitFeedback{
    {"submit_feedback", "feedback", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<DiscardFeedbackAttachmentsArguments, void> kDiscardFeedbackAttachments{
    {"discard_feedback_attachments", "feedback", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};

// Creates this run's draft store under the local data folder, manages it, and starts removing
// what earlier runs left (through `deleter`) without waiting for it.
// Fails with the text the start prints when the folder is unknown.
std::expected<void, platform::error::PlatformError> start_feedback_drafts(
    const desktop::host::AppHandle& app, const std::filesystem::path& local_data_folder,
    const core::filesystem::permanent_delete::Deleter& deleter);

// Where submissions go; the origin is the build's feedback service unless a test names its own.
struct FeedbackCommandServices {
  // The program's clock: the exchange's time-out and the submission's timing.
  platform::host::Clock clock;
  std::optional<std::string> origin;
  std::optional<std::filesystem::path> ca_file;
  bool allow_plain_http = false;
};

void register_feedback_commands(dispatch::CommandRegistry& registry, FeedbackCommandServices services);

}  // namespace quillmere::app::commands

namespace quillmere::base::json {

template <>
struct Record<app::commands::RawBodyArguments> {
  static constexpr std::string_view name = "RawBodyArguments";
  static constexpr auto fields = field_list();
};

template <>
struct Record<core::feedback::FeedbackAttachment> {
  using T = core::feedback::FeedbackAttachment;
  static constexpr std::string_view name = "FeedbackAttachment";
  static constexpr auto fields = field_list(field("token", &T::token), field("displayName", &T::display_name),
                                            field("mimeType", &T::mime_type), field("size", &T::size));
};

template <>
struct Record<core::feedback::SubmitFeedbackRequest> {
  using T = core::feedback::SubmitFeedbackRequest;
  static constexpr std::string_view name = "SubmitFeedbackRequest";
  static constexpr auto fields =
      field_list(field("requestId", &T::request_id), field("category", &T::category), field("content", &T::content),
                 field("email", &T::email), field("locale", &T::locale), field("includeLogs", &T::include_logs),
                 field("attachmentTokens", &T::attachment_tokens));
  // A page of another version may send keys this one does not know; they are not its business.
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};

template <>
struct Record<app::commands::SubmitFeedbackArguments> {
  using T = app::commands::SubmitFeedbackArguments;
  static constexpr std::string_view name = "SubmitFeedbackArguments";
  static constexpr auto fields = field_list(field("request", &T::request));
};

template <>
struct Record<core::feedback::SubmitFeedbackResult> {
  using T = core::feedback::SubmitFeedbackResult;
  static constexpr std::string_view name = "SubmitFeedbackResult";
  static constexpr auto fields = field_list(field("id", &T::id), field("createdAt", &T::created_at),
                                            field("submittedLogCount", &T::submitted_log_count));
};

template <>
struct Record<app::commands::DiscardFeedbackAttachmentsArguments> {
  using T = app::commands::DiscardFeedbackAttachmentsArguments;
  static constexpr std::string_view name = "DiscardFeedbackAttachmentsArguments";
  static constexpr auto fields = field_list(field("tokens", &T::tokens));
};

}  // namespace quillmere::base::json
