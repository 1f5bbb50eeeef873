#pragma once

// Sending one feedback message: the request is checked, the staged attachments and (when the
// user allows it) the redacted log archive are loaded, and everything goes to the feedback
// service as one multipart POST. One call makes one attempt; the staged files survive every
// failure so that the user can press send again with the same request id.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/assistant/https_transport.h"
#include "core/feedback/feedback_drafts.h"
#include "core/feedback/feedback_log_archive.h"
#include "platform/host/clock.h"

namespace quillmere::core::feedback {

inline constexpr std::string_view kFeedbackServicePath = "/api/v1/feedbacks";
inline constexpr std::string_view kDiagnosticArchiveName = "Quillmere-diagnostics.zip";
inline constexpr std::size_t kMinFeedbackContentUnits = 10;
inline constexpr std::size_t kMaxFeedbackContentUnits = 5000;
inline constexpr std::size_t kMaxFeedbackLocaleBytes = 32;
inline constexpr std::size_t kMaxFeedbackEmailBytes = 254;

struct SubmitFeedbackRequest {
  std::string request_id;
  std::string category;
  std::string content;
  std::optional<std::string> email;
  std::string locale;
  bool include_logs = false;
  std::vector<std::string> attachment_tokens;
};

struct SubmitFeedbackResult {
  std::string id;
  std::string created_at;
  std::uint64_t submitted_log_count = 0;
};

// What describes this installation in the payload, and where it goes.
struct FeedbackService {
  // The program's clock, which times the submission for its log line.
  platform::host::Clock clock;
  // "https://host[:port]"; empty when the build names no feedback service.
  std::string origin;
  std::string app_version;
  std::string os_version;
  assistant::HttpsTransport* transport = nullptr;
  // Tests serve plain loopback HTTP only where they say so.
  bool allow_plain_http = false;
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds total_timeout{60};
};

struct LoadedFeedbackAttachment {
  FeedbackAttachment attachment;
  std::string bytes;
};

struct PreparedFeedbackSubmission {
  std::vector<LoadedFeedbackAttachment> attachments;
  std::optional<FeedbackLogArchive> archive;
};

// The checks of the request's own fields (not its tokens).
[[nodiscard]] bool validate_feedback_submission(const SubmitFeedbackRequest& request);

// The length of a text as the page counts it: UTF-16 code units.
[[nodiscard]] std::size_t utf16_length(std::string_view text);

[[nodiscard]] std::expected<PreparedFeedbackSubmission, FeedbackFailure> prepare_feedback_submission(
    const FeedbackDraftStore& store, const std::vector<std::string>& tokens, const std::filesystem::path& log_folder,
    bool include_logs, const FeedbackLogRedaction& redaction);

// The compact JSON of the "payload" part.
[[nodiscard]] std::string feedback_payload_json(const SubmitFeedbackRequest& request, const FeedbackService& service);

struct MultipartPart {
  std::string name;
  std::optional<std::string> file_name;
  std::string content_type;
  std::string bytes;
};
struct MultipartBody {
  std::string content_type;  // with its boundary
  std::string bytes;
};
// Fails with InvalidAttachment when a content type or name could break out of its header line.
[[nodiscard]] std::expected<MultipartBody, FeedbackFailure> build_multipart_body(
    const std::vector<MultipartPart>& parts);

// The whole submission; the log folder is resolved by the caller.
[[nodiscard]] std::expected<SubmitFeedbackResult, FeedbackFailure> submit_feedback(
    const FeedbackDraftStore& store, const SubmitFeedbackRequest& request, const std::filesystem::path& log_folder,
    const FeedbackLogRedaction& redaction, const FeedbackService& service);

}  // namespace quillmere::core::feedback
