#include "core/feedback/feedback_submission.h"

#include <openssl/rand.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json/codec.h"
#include "base/log/log.h"
#include "base/text/hex.h"
#include "base/text/utf8_text.h"
#include "core/assistant/official_service.h"
#include "platform/host/file_system.h"

namespace quillmere::core::feedback {
namespace {

namespace log = base::log;

bool has_white_space_property(std::uint32_t c) {
  // The Unicode White_Space property.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims Unicode white space from both ends; ill-formed text is left as it is at that end.
std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    std::uint32_t c = 0;
    const auto n = base::text::decode_utf8_at(text, 0, c);
    if (n == 0 || !has_white_space_property(c)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) --start;
    std::uint32_t c = 0;
    const auto n = base::text::decode_utf8_at(text, start, c);
    if (n == 0 || start + n != text.size() || !has_white_space_property(c)) break;
    text.remove_suffix(n);
  }
  return text;
}

bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::uint32_t c = 0;
    const auto n = base::text::decode_utf8_at(text, pos, c);
    if (n == 0) return false;  // not well formed: judged by the service, not here
    if (has_white_space_property(c)) return true;
    pos += n;
  }
  return false;
}

bool valid_email(std::string_view address) {
  if (address.size() > kMaxFeedbackEmailBytes || has_white_space(address)) return false;
  const auto at = address.find('@');
  if (at == std::string_view::npos || at == 0 || address.find('@', at + 1) != std::string_view::npos) return false;
  std::string_view domain = address.substr(at + 1);
  std::size_t labels = 0;
  while (true) {
    const auto dot = domain.find('.');
    const auto label = domain.substr(0, dot);
    if (label.empty() || label.front() == '-' || label.back() == '-') return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    domain.remove_prefix(dot + 1);
  }
  return labels >= 2;
}

std::optional<std::string> trimmed_email(const std::optional<std::string>& email) {
  if (!email) return std::nullopt;
  const auto text = trim(*email);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::string random_boundary() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return "quillmere-form-boundary-fallback";
  return "quillmere-" + base::text::lower_hex(bytes);
}

bool header_safe(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '"') return false;
  }
  return true;
}

std::string_view compiled_architecture() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

// The service's answer: a success flag and the stored submission, each an object or an array of
// its two values; a repeated key makes it unreadable, keys of newer services are passed over.
struct FeedbackApiData {
  std::string id;
  std::string created_at;
};
struct FeedbackApiResponse {
  bool success = false;
  std::optional<FeedbackApiData> data;
};

}  // namespace
}  // namespace quillmere::core::feedback

namespace quillmere::base::json {
template <>
struct Record<core::feedback::FeedbackApiData> {
  using T = core::feedback::FeedbackApiData;
  static constexpr std::string_view name = "FeedbackApiData";
  static constexpr auto fields = field_list(field("id", &T::id), field("createdAt", &T::created_at));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};
template <>
struct Record<core::feedback::FeedbackApiResponse> {
  using T = core::feedback::FeedbackApiResponse;
  static constexpr std::string_view name = "FeedbackApiResponse";
  static constexpr auto fields = field_list(field("success", &T::success), field("data", &T::data));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};
}  // namespace quillmere::base::json

namespace quillmere::core::feedback {
namespace {

// Only a readable answer that says it stored the submission completes it.
std::optional<SubmitFeedbackResult> read_answer(std::string_view body) {
  auto answer = base::json::read_json<FeedbackApiResponse>(body);
  if (!answer || !answer->success || !answer->data) return std::nullopt;
  return SubmitFeedbackResult{std::move(answer->data->id), std::move(answer->data->created_at), 0};
}

}  // namespace

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::uint32_t c = 0;
    const auto n = base::text::decode_utf8_at(text, pos, c);
    if (n == 0) {
      ++units;  // shown as one replacement character
      ++pos;
      continue;
    }
    units += c > 0xFFFF ? 2 : 1;
    pos += n;
  }
  return units;
}

bool validate_feedback_submission(const SubmitFeedbackRequest& request) {
  if (!assistant::is_uuid_text(request.request_id)) return false;
  if (request.category != "suggestion" && request.category != "issue" && request.category != "other") return false;
  const auto units = utf16_length(trim(request.content));
  if (units < kMinFeedbackContentUnits || units > kMaxFeedbackContentUnits) return false;
  const auto locale = trim(request.locale);
  if (locale.empty() || locale.size() > kMaxFeedbackLocaleBytes) return false;
  if (const auto email = trimmed_email(request.email); email && !valid_email(*email)) return false;
  return true;
}

std::expected<PreparedFeedbackSubmission, FeedbackFailure> prepare_feedback_submission(
    const FeedbackDraftStore& store, const std::vector<std::string>& tokens, const std::filesystem::path& log_folder,
    bool include_logs, const FeedbackLogRedaction& redaction) {
  auto staged = collect_staged_feedback_attachments(store, tokens);
  if (!staged) return std::unexpected(staged.error());
  PreparedFeedbackSubmission prepared;
  for (auto& entry : *staged) {
    // The staging bound holds for what is read too: a file grown from outside is not sent.
    auto bytes = platform::host::read_file_bounded(entry.path, kMaxFeedbackAttachmentBytes);
    if (!bytes || !*bytes) return std::unexpected(FeedbackFailure::AttachmentUnavailable);
    prepared.attachments.push_back({std::move(entry.attachment), std::move(**bytes)});
  }
  if (include_logs) {
    auto archive = build_feedback_log_archive(log_folder, redaction);
    if (!archive) {
      log::warn(kFeedbackLogTarget, "feedback_log_archive_skipped", {{"reason", "feedback_log_archive_failed"}});
    } else {
      prepared.archive = std::move(*archive);
    }
  }
  return prepared;
}

std::string feedback_payload_json(const SubmitFeedbackRequest& request, const FeedbackService& service) {
  nlohmann::ordered_json payload;
  payload["schemaVersion"] = 1;
  payload["requestId"] = request.request_id;
  payload["category"] = request.category;
  payload["content"] = std::string(trim(request.content));
  const auto email = trimmed_email(request.email);
  payload["email"] = email ? nlohmann::ordered_json(*email) : nlohmann::ordered_json(nullptr);
  payload["platform"] = "linux";
  payload["architecture"] = compiled_architecture();
  payload["appVersion"] = service.app_version;
  payload["osVersion"] = service.os_version.empty() ? std::string("Unknown") : service.os_version;
  payload["locale"] = request.locale;
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<MultipartBody, FeedbackFailure> build_multipart_body(const std::vector<MultipartPart>& parts) {
  MultipartBody body;
  const std::string boundary = random_boundary();
  body.content_type = "multipart/form-data; boundary=" + boundary;
  for (const auto& part : parts) {
    if (!header_safe(part.name) || part.content_type.empty() || !header_safe(part.content_type)) {
      return std::unexpected(FeedbackFailure::InvalidAttachment);
    }
    body.bytes += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
    if (part.file_name) {
      // Quotes, backslashes and line breaks would end the header early; they are percent-encoded
      // as browsers do.
      std::string name;
      for (char c : *part.file_name) {
        if (c == '"')
          name += "%22";
        else if (c == '\r')
          name += "%0D";
        else if (c == '\n')
          name += "%0A";
        else
          name += c;
      }
      body.bytes += "; filename=\"" + name + "\"";
    }
    body.bytes += "\r\nContent-Type: " + part.content_type + "\r\n\r\n";
    body.bytes += part.bytes;
    body.bytes += "\r\n";
  }
  body.bytes += "--" + boundary + "--\r\n";
  return body;
}

std::expected<SubmitFeedbackResult, FeedbackFailure> submit_feedback(const FeedbackDraftStore& store,
                                                                     const SubmitFeedbackRequest& request,
                                                                     const std::filesystem::path& log_folder,
                                                                     const FeedbackLogRedaction& redaction,
                                                                     const FeedbackService& service) {
  if (!validate_feedback_submission(request)) return std::unexpected(FeedbackFailure::InvalidSubmission);
  const auto started = service.clock.now();
  log::info(kFeedbackLogTarget, "feedback_submission_started",
            {{"request_id", request.request_id},
             {"attachment_count", request.attachment_tokens.size()},
             {"include_logs", request.include_logs}});
  auto prepared =
      prepare_feedback_submission(store, request.attachment_tokens, log_folder, request.include_logs, redaction);
  if (!prepared) return std::unexpected(prepared.error());

  std::vector<MultipartPart> parts;
  parts.push_back({"payload", std::nullopt, "application/json", feedback_payload_json(request, service)});
  for (const auto& loaded : prepared->attachments) {
    parts.push_back({"attachment", loaded.attachment.display_name, loaded.attachment.mime_type, loaded.bytes});
  }
  std::uint64_t log_count = 0;
  if (prepared->archive) {
    log_count = prepared->archive->file_count;
    log::info(kFeedbackLogTarget, "feedback_log_archive_created",
              {{"request_id", request.request_id},
               {"file_count", prepared->archive->file_count},
               {"archive_bytes", prepared->archive->bytes.size()}});
    parts.push_back(
        {"diagnosticLog", std::string(kDiagnosticArchiveName), "application/zip", std::move(prepared->archive->bytes)});
  }
  auto body = build_multipart_body(parts);
  if (!body) return std::unexpected(body.error());

  if (service.origin.empty() || !service.transport) return std::unexpected(FeedbackFailure::NetworkFailed);
  assistant::HttpsRequest http;
  http.method = "POST";
  http.url = service.origin + std::string(kFeedbackServicePath);
  http.headers = {{"Content-Type", body->content_type}};
  http.body = std::move(body->bytes);
  http.connect_timeout = service.connect_timeout;
  http.total_timeout = service.total_timeout;
  http.allow_plain_http = service.allow_plain_http;
  long status = 0;
  std::string answer;
  bool body_started = false;
  assistant::HttpsConsumer consumer;
  consumer.on_head = [&](const assistant::HttpsResponseHead& head) {
    status = head.status;
    return status >= 200 && status <= 299;  // a refusal's body is not read
  };
  consumer.on_chunk = [&](std::string_view chunk) {
    body_started = true;
    // The answer is a small record; anything much larger is not one.
    if (answer.size() + chunk.size() > 1'048'576) return false;
    answer.append(chunk);
    return true;
  };
  auto exchanged = service.transport->perform(http, consumer, assistant::CancelReceiver{});
  if (status != 0 && (status < 200 || status > 299)) {
    log::warn(kFeedbackLogTarget, "feedback_submission_rejected",
              {{"request_id", request.request_id}, {"status", status}});
    return std::unexpected(FeedbackFailure::ServerRejected);
  }
  if (!exchanged) {
    // A failure once the accepted answer has begun is an unreadable answer, not a network one.
    return std::unexpected(status != 0 || body_started ? FeedbackFailure::ServerRejected
                                                       : FeedbackFailure::NetworkFailed);
  }
  auto result = read_answer(answer);
  if (!result) return std::unexpected(FeedbackFailure::ServerRejected);
  result->submitted_log_count = log_count;
  discard_feedback_draft_files(store, request.attachment_tokens);
  log::info(
      kFeedbackLogTarget, "feedback_submission_completed",
      {{"request_id", request.request_id},
       {"feedback_id", result->id},
       {"attachment_count", prepared->attachments.size()},
       {"log_count", log_count},
       {"elapsed_ms",
        std::chrono::duration_cast<std::chrono::milliseconds>(service.clock.now() - started).count()}});
  return *result;
}

}  // namespace quillmere::core::feedback
