#pragma once

// The official AI service: requests signed with the service's key (HMAC-SHA256
// over a canonical text of the client's headers, the method, the address and
// the body's digest), the explanation body and the quota query.
//
// The service's address and key are given when the program is built
// (QUILLMERE_AI_SERVICE_* cache variables) and are never part of the sources;
// without them the official service is unavailable and nothing is sent.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "core/assistant/ai_context.h"
#include "core/assistant/https_transport.h"
#include "core/assistant/runtime.h"
#include "platform/host/clock.h"

namespace quillmere::core::assistant {

struct OfficialServiceConstants {
  std::string base_url;     // "https://host[:port]"
  std::string signing_key;  // base64url (or standard base64) of 32 bytes
  std::string key_id;       // 8 digits
  std::string scheme_label;
};
// The build's constants (empty unless the build was given them).
[[nodiscard]] OfficialServiceConstants built_in_official_service_constants();

struct AiClientMetadata {
  std::string install_id;
  std::string app_version;
  std::string locale;
  std::string distribution;
  std::string os_version;
  std::string timezone;
};

struct AiQuota {
  bool available = false;
  std::optional<std::string> unavailable_reason;
  std::uint32_t daily_limit = 0;
  std::uint32_t remaining = 0;
  std::uint32_t cooldown_seconds = 0;
  std::string next_allowed_at;
  std::string reset_at;
  std::string server_time;
  std::uint32_t active_requests = 0;
  std::uint32_t max_concurrent_requests = 0;
  std::string policy_version;
  std::string prompt_version;
};

// At most 32 bytes; a first piece of 2 to 8 ASCII letters, further pieces of 1 to 8 letters or digits.
[[nodiscard]] bool is_valid_ai_language_tag(std::string_view tag) noexcept;
// Plain 32 digits, grouped 8-4-4-4-12, braced, or after "urn:uuid:".
[[nodiscard]] bool is_uuid_text(std::string_view text) noexcept;

[[nodiscard]] bool official_ai_service_available(const OfficialServiceConstants& constants);

// A ready request: headers in order, signed; invalidContext for a metadata value
// out of form, freeUnavailable without usable constants.
[[nodiscard]] std::expected<HttpsRequest, AiErrorCode> build_signed_official_ai_request(
    const OfficialServiceConstants& constants, const AiClientMetadata& metadata, std::string_view request_id,
    std::string_view method, std::string_view path, std::string body, std::int64_t unix_seconds);

// {"context":...,"systemPrompt":...}, at most 131,072 bytes.
[[nodiscard]] std::expected<std::string, AiErrorCode> build_official_ai_explanation_body(const AiContext& context,
                                                                                         std::string_view language);

// The quota, abandoned when the assistant is switched off (`generation` fires).
// `clock` stamps the signed request (wall time) and times the query for its log line.
[[nodiscard]] std::expected<AiQuota, AiErrorCode> fetch_ai_quota(const platform::host::Clock& clock,
                                                                 const OfficialServiceConstants& constants,
                                                                 HttpsTransport& transport,
                                                                 const AiClientMetadata& metadata,
                                                                 const CancelReceiver& generation);

// The first value of "x-quillmere-ai-error-code" mapped to a kind, if any.
[[nodiscard]] std::optional<AiErrorCode> read_ai_service_error_code_header(const HttpsResponseHead& head);

[[nodiscard]] std::string sha256_hex(std::string_view bytes);
[[nodiscard]] std::string base64url(std::string_view bytes);

}  // namespace quillmere::core::assistant

namespace quillmere::base::json {
template <>
struct Record<core::assistant::AiClientMetadata> {
  using T = core::assistant::AiClientMetadata;
  static constexpr std::string_view name = "AiClientMetadata";
  static constexpr auto fields = field_list(
      field("installId", &T::install_id),      field("appVersion", &T::app_version), field("locale", &T::locale),
      field("distribution", &T::distribution), field("osVersion", &T::os_version),   field("timezone", &T::timezone));
};
template <>
struct Record<core::assistant::AiQuota> {
  using T = core::assistant::AiQuota;
  static constexpr std::string_view name = "AiQuota";
  static constexpr auto fields = field_list(
      field("available", &T::available),
      field("unavailableReason", &T::unavailable_reason),
      field("dailyLimit", &T::daily_limit),
      field("remaining", &T::remaining),
      field("cooldownSeconds", &T::cooldown_seconds),
      field("nextAllowedAt", &T::next_allowed_at),
      field("resetAt", &T::reset_at),
      field("serverTime", &T::server_time),
      field("activeRequests", &T::active_requests),
      field("maxConcurrentRequests", &T::max_concurrent_requests),
      field("policyVersion", &T::policy_version),
      field("promptVersion", &T::prompt_version));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};
}  // namespace quillmere::base::json
