#include "core/assistant/official_service.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>

#include "base/json/codec.h"
#include "base/log/log.h"
#include "base/text/hex.h"
#include "core/assistant/configuration.h"
#include "core/assistant/prompt_catalog.h"
#include "core/assistant/stream.h"

#ifndef QUILLMERE_AI_SERVICE_BASE_URL
#define QUILLMERE_AI_SERVICE_BASE_URL ""
#endif
#ifndef QUILLMERE_AI_SERVICE_SIGNING_KEY
#define QUILLMERE_AI_SERVICE_SIGNING_KEY ""
#endif
#ifndef QUILLMERE_AI_SERVICE_KEY_ID
#define QUILLMERE_AI_SERVICE_KEY_ID ""
#endif
#ifndef QUILLMERE_AI_SERVICE_SCHEME_LABEL
#define QUILLMERE_AI_SERVICE_SCHEME_LABEL ""
#endif

namespace quillmere::core::assistant {

namespace {

constexpr std::string_view kOfficialTarget = "quillmere_core::ai::official";
constexpr std::size_t kOfficialBodyLimit = 131'072;
constexpr std::size_t kQuotaBodyLimit = 8'192;

struct QuotaEnvelope {
  bool success = false;
  AiQuota data;
};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::string> decode_base64(std::string text, bool url) {
  if (url) {
    if (text.find('=') != std::string::npos) return std::nullopt;
    for (char& c : text) {
      if (c == '-')
        c = '+';
      else if (c == '_')
        c = '/';
      else if (c == '+' || c == '/')
        return std::nullopt;
    }
    while (text.size() % 4 != 0) text.push_back('=');
  }
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::optional<std::string> signing_key_bytes(const OfficialServiceConstants& constants) {
  auto key = decode_base64(constants.signing_key, true);
  if (!key) key = decode_base64(constants.signing_key, false);
  if (!key || key->size() != 32) return std::nullopt;
  return key;
}

// "https://host[:port]" with every trailing "/" removed; none unless a plain https origin.
std::optional<std::string> official_origin(const OfficialServiceConstants& constants) {
  auto endpoint = parse_ai_endpoint(constants.base_url);
  if (!endpoint || endpoint->scheme != "https" || endpoint->path != "/") return std::nullopt;
  return endpoint->text();
}

bool header_value_ok(std::string_view value, std::size_t limit) {
  if (value.empty() || value.size() > limit) return false;
  for (char c : value) {
    if (c < 0x20 || c > 0x7E || c == ',') return false;
  }
  return true;
}

std::string hmac_sha256(std::string_view key, std::string_view text) {
  std::array<unsigned char, 32> out{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), out.data(), &length);
  return std::string(reinterpret_cast<const char*>(out.data()), length);
}

std::string optional_status(std::optional<long> status) {
  return status ? "Some(" + std::to_string(*status) + ")" : std::string("None");
}

}  // namespace

}  // namespace quillmere::core::assistant

namespace quillmere::base::json {
template <>
struct Record<core::assistant::QuotaEnvelope> {
  using T = core::assistant::QuotaEnvelope;
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields = field_list(field("success", &T::success), field("data", &T::data));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};
}  // namespace quillmere::base::json

namespace quillmere::core::assistant {

OfficialServiceConstants built_in_official_service_constants() {
  return {QUILLMERE_AI_SERVICE_BASE_URL, QUILLMERE_AI_SERVICE_SIGNING_KEY, QUILLMERE_AI_SERVICE_KEY_ID,
          QUILLMERE_AI_SERVICE_SCHEME_LABEL};
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return base::text::lower_hex(digest);
}

std::string base64url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  return out;
}

bool is_valid_ai_language_tag(std::string_view tag) noexcept {
  if (tag.empty() || tag.size() > 32) return false;
  std::size_t piece = 0;
  std::size_t start = 0;
  while (true) {
    const auto dash = tag.find('-', start);
    const std::string_view part =
        tag.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (piece == 0) {
      if (part.size() < 2 || part.size() > 8) return false;
      for (char c : part) {
        if (!is_letter(c)) return false;
      }
    } else {
      if (part.empty() || part.size() > 8) return false;
      for (char c : part) {
        if (!is_letter(c) && !is_digit(c)) return false;
      }
    }
    if (dash == std::string_view::npos) return true;
    start = dash + 1;
    ++piece;
  }
}

bool is_uuid_text(std::string_view text) noexcept {
  if (text.starts_with("urn:uuid:"))
    text.remove_prefix(9);
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}')
    text = text.substr(1, 36);
  if (text.size() == 32) {
    for (char c : text) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

bool official_ai_service_available(const OfficialServiceConstants& constants) {
  return signing_key_bytes(constants).has_value() && official_origin(constants).has_value();
}

std::expected<HttpsRequest, AiErrorCode> build_signed_official_ai_request(
    const OfficialServiceConstants& constants, const AiClientMetadata& m, std::string_view request_id,
    std::string_view method, std::string_view path, std::string body, std::int64_t unix_seconds) {
  const auto key = signing_key_bytes(constants);
  const auto origin = official_origin(constants);
  if (!key || !origin) return std::unexpected(AiErrorCode::freeUnavailable);
  const std::string timestamp = std::to_string(unix_seconds);
  std::array<unsigned char, 16> nonce_bytes{};
  RAND_bytes(nonce_bytes.data(), 16);
  nonce_bytes[6] = static_cast<unsigned char>((nonce_bytes[6] & 0x0F) | 0x40);
  nonce_bytes[8] = static_cast<unsigned char>((nonce_bytes[8] & 0x3F) | 0x80);
  const std::string nonce = base64url(std::string_view(reinterpret_cast<const char*>(nonce_bytes.data()), 16));
  const std::array<std::tuple<std::string_view, std::string_view, std::size_t>, 10> values{{
      {"x-quillmere-install-id", m.install_id, 64},
      {"x-quillmere-app-version", m.app_version, 64},
      {"x-quillmere-locale", m.locale, 32},
      {"x-quillmere-distribution", m.distribution, 32},
      {"x-quillmere-os-version", m.os_version, 64},
      {"x-quillmere-timezone", m.timezone, 64},
      {"x-request-id", request_id, 64},
      {"x-quillmere-key-id", constants.key_id, 32},
      {"x-quillmere-timestamp", timestamp, 12},
      {"x-quillmere-nonce", nonce, 43},
  }};
  HttpsRequest request;
  for (const auto& [name, value, limit] : values) {
    if (!header_value_ok(value, limit)) return std::unexpected(AiErrorCode::invalidContext);
    request.headers.emplace_back(name, value);
  }
  if (!is_uuid_text(m.install_id) || !is_uuid_text(request_id) || !is_valid_ai_language_tag(m.locale)) {
    return std::unexpected(AiErrorCode::invalidContext);
  }
  const std::string canonical = constants.scheme_label + "\n" + constants.key_id + "\n" + m.install_id + "\n" +
                                m.app_version + "\n" + m.locale + "\n" + std::string(request_id) + "\n" +
                                m.distribution + "\n" + m.os_version + "\n" + m.timezone + "\n" + timestamp + "\n" +
                                nonce + "\n" + std::string(method) + "\n" + *origin + "\n" + std::string(path) + "\n" +
                                sha256_hex(body);
  request.headers.emplace_back("x-quillmere-signature", base64url(hmac_sha256(*key, canonical)));
  request.headers.emplace_back("content-type", "application/json");
  request.method = std::string(method);
  request.url = *origin + std::string(path);
  request.total_timeout = std::chrono::seconds(method == "GET" ? 15 : 220);
  if (method == "POST") request.body = std::move(body);
  return request;
}

std::expected<std::string, AiErrorCode> build_official_ai_explanation_body(const AiContext& context,
                                                                           std::string_view language) {
  auto value = ai_context_to_json_value(context);
  if (!value) return std::unexpected(value.error());
  nlohmann::json body = nlohmann::json::object();
  body["context"] = std::move(*value);
  body["systemPrompt"] = render_ai_subject_prompt(language, context);
  std::string text;
  try {
    text = body.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(AiErrorCode::invalidContext);
  }
  if (text.size() > kOfficialBodyLimit) return std::unexpected(AiErrorCode::invalidContext);
  return text;
}

std::optional<AiErrorCode> read_ai_service_error_code_header(const HttpsResponseHead& head) {
  const auto it = head.headers.find("x-quillmere-ai-error-code");
  if (it == head.headers.end()) return std::nullopt;
  for (char c : it->second) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return map_ai_service_error_code(it->second);
}

std::expected<AiQuota, AiErrorCode> fetch_ai_quota(const platform::host::Clock& clock,
                                                   const OfficialServiceConstants& constants, HttpsTransport& transport,
                                                   const AiClientMetadata& metadata, const CancelReceiver& generation) {
  const std::string request_id = new_operation_id();
  const auto started = clock.now();
  std::string stage = "prepare";
  std::optional<long> status;
  // Every failure of the query itself is logged, the service's own "AI_CANCELLED" included; the
  // assistant switched off meanwhile is not a failure of the query.
  auto failed = [&](AiErrorCode code) -> std::expected<AiQuota, AiErrorCode> {
    base::log::warn(
        kOfficialTarget, "ai_quota_failed",
        {{"request_id", request_id},
         {"duration_ms",
          std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count()},
         {"status", optional_status(status)},
         {"stage", stage},
         {"reason", ai_error_log_name(code)}});
    return std::unexpected(code);
  };
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  auto request =
      build_signed_official_ai_request(constants, metadata, request_id, "GET", "/api/v1/ai/quotas/current", {}, now);
  if (!request) return failed(request.error());
  stage = "send";
  std::string body;
  std::optional<AiErrorCode> refusal;
  HttpsConsumer consumer{
      .on_head =
          [&](const HttpsResponseHead& head) {
            status = head.status;
            stage = "http_status";
            if (head.status != 200) {
              refusal = read_ai_service_error_code_header(head).value_or(AiErrorCode::freeUnavailable);
              return false;
            }
            stage = "read_body";
            return true;
          },
      .on_chunk =
          [&](std::string_view chunk) {
            if (body.size() + chunk.size() > kQuotaBodyLimit) {
              refusal = AiErrorCode::responseTooLarge;
              return false;
            }
            body.append(chunk);
            return true;
          },
  };
  auto performed = transport.perform(*request, consumer, generation);
  if (!performed) {
    if (performed.error().kind == TransportFailureKind::cancelled) return std::unexpected(AiErrorCode::cancelled);
    if (refusal) return failed(*refusal);
    return failed(performed.error().kind == TransportFailureKind::timeout ? AiErrorCode::timeout
                                                                          : AiErrorCode::connectionFailed);
  }
  stage = "decode";
  auto envelope = base::json::read_json<QuotaEnvelope>(body);
  if (!envelope) return failed(AiErrorCode::invalidStream);
  if (!envelope->success) return failed(AiErrorCode::freeUnavailable);
  base::log::info(
      kOfficialTarget, "ai_quota_completed",
      {{"request_id", request_id},
       {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count()},
       {"status", optional_status(status)},
       {"available", envelope->data.available},
       {"remaining", envelope->data.remaining},
       {"daily_limit", envelope->data.daily_limit}});
  return std::move(envelope->data);
}

}  // namespace quillmere::core::assistant
