#include "core/assistant/configuration.h"

#include <cmath>
#include <system_error>

#include "base/json/codec.h"
#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "core/assistant/ai_context.h"
#include "core/assistant/settings_files.h"
#include "platform/error/io_error.h"
#include "platform/host/file_system.h"

namespace quillmere::core::assistant {

namespace {

constexpr std::string_view kFileName = "ai.json";
constexpr std::size_t kEndpointLimit = 512;
constexpr std::size_t kModelLimit = 128;
constexpr std::size_t kKeyLimit = 512;

char endpoint_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string endpoint_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = endpoint_lower(c);
  return out;
}

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Characters a path may hold as typed: printable ASCII without blanks, or any byte of a UTF-8 sequence.
bool is_path_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7F && c != '\\' && c != '"' && c != '<' && c != '>' && c != '^' && c != '`' && c != '{' &&
         c != '|' && c != '}';
}

bool has_control_character(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t code = 0;
    const std::size_t length = base::text::decode_utf8_at(text, at, code);
    if (length == 0) return true;
    if (code <= 0x1F || (code >= 0x7F && code <= 0x9F)) return true;
    at += length;
  }
  return false;
}

}  // namespace

AiConfiguration default_ai_configuration() {
  AiConfiguration configuration;
  configuration.mode = AiServiceMode::free;
  return configuration;
}

std::string AiEndpoint::text() const {
  std::string out = scheme + "://" + host;
  if (port) out += ":" + std::to_string(*port);
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  out.append(p);
  return out;
}

std::expected<AiEndpoint, AiErrorCode> parse_ai_endpoint(std::string_view text) {
  const auto refused = std::unexpected(AiErrorCode::invalidConfiguration);
  const auto colon = text.find("://");
  if (colon == std::string_view::npos) return refused;
  AiEndpoint endpoint;
  endpoint.scheme = endpoint_lowered(text.substr(0, colon));
  if (endpoint.scheme != "http" && endpoint.scheme != "https") return refused;
  std::string_view rest = text.substr(colon + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return refused;
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  endpoint.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos || authority.empty()) return refused;
  std::string_view port_text;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return refused;
    const std::string_view address = authority.substr(1, close - 1);
    if (address.empty() || address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return refused;
    }
    endpoint.host = "[" + endpoint_lowered(address) + "]";
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return refused;
      port_text = after.substr(1);
    }
  } else {
    const auto port_at = authority.rfind(':');
    endpoint.host = endpoint_lowered(authority.substr(0, port_at));
    if (port_at != std::string_view::npos) port_text = authority.substr(port_at + 1);
    if (endpoint.host.empty() || endpoint.host.front() == '.' || endpoint.host.front() == '-') return refused;
    for (char c : endpoint.host) {
      if (!is_host_char(c)) return refused;
    }
  }
  if (!port_text.empty()) {
    if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != std::string_view::npos) return refused;
    const unsigned long port = std::stoul(std::string(port_text));
    if (port > 65535) return refused;
    const unsigned long default_port = endpoint.scheme == "https" ? 443 : 80;
    if (port != default_port) endpoint.port = static_cast<std::uint16_t>(port);
  }
  for (char c : endpoint.path) {
    if (!is_path_char(c)) return refused;
  }
  return endpoint;
}

bool is_loopback_ai_host(const AiEndpoint& endpoint) {
  return endpoint.host == "localhost" || endpoint.host == "127.0.0.1" || endpoint.host == "[::1]";
}

std::expected<std::string, AiErrorCode> normalize_ai_endpoint(std::string_view text) {
  std::string_view trimmed = trim_unicode_white_space(text);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  auto endpoint = parse_ai_endpoint(trimmed);
  if (!endpoint || trimmed.size() > kEndpointLimit) return std::unexpected(AiErrorCode::invalidConfiguration);
  // The key travels in a header: never in the clear across a network.
  if (endpoint->scheme != "https" && !is_loopback_ai_host(*endpoint)) {
    return std::unexpected(AiErrorCode::invalidConfiguration);
  }
  std::string normal = endpoint->text();
  if (normal.ends_with("/chat/completions")) return std::unexpected(AiErrorCode::invalidConfiguration);
  return normal;
}

std::expected<void, AiErrorCode> validate_ai_configuration(const AiConfiguration& c) {
  const auto refused = std::unexpected(AiErrorCode::invalidConfiguration);
  if (c.schema_version != 1 && c.schema_version != 2) return refused;
  if (c.temperature && (!std::isfinite(*c.temperature) || *c.temperature < 0.0 || *c.temperature > 2.0)) {
    return refused;
  }
  if (c.max_tokens && *c.max_tokens == 0) return refused;
  if (c.model.size() > kModelLimit || has_control_character(c.model)) return refused;
  if (c.api_key.size() > kKeyLimit) return refused;
  for (char ch : c.api_key) {
    if (ch < 0x20 || ch > 0x7E) return refused;
  }
  if (!c.endpoint.empty()) {
    auto normal = normalize_ai_endpoint(c.endpoint);
    if (!normal || *normal != c.endpoint) return refused;
  }
  if (c.mode == AiServiceMode::custom) {
    if (c.endpoint.empty() || c.model.empty()) return refused;
    if (c.api_key.empty() && !is_loopback_ai_host(*parse_ai_endpoint(c.endpoint))) return refused;
  }
  return {};
}

std::expected<std::string, AiErrorCode> write_ai_configuration_text(const AiConfiguration& configuration) {
  auto text = base::json::write_json(configuration, base::json::Layout::indented);
  if (!text) return std::unexpected(AiErrorCode::invalidConfiguration);
  return std::move(*text);
}

std::expected<AiConfiguration, AiErrorCode> read_ai_configuration_text(std::string_view text) {
  auto read = base::json::read_json<AiConfiguration>(text);
  if (!read) return std::unexpected(AiErrorCode::invalidConfiguration);
  return std::move(*read);
}

std::expected<std::optional<AiConfiguration>, AiErrorCode> load_ai_configuration(
    const shared::storage_paths::StoragePaths& storage) {
  auto path = ai_settings_path(storage, kFileName);
  if (!path) {
    base::log::warn("quillmere_core::ai::configuration_file", "ai_configuration_path_unavailable");
    return std::unexpected(path.error());
  }
  auto bytes = read_ai_settings_file(*path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::optional<AiConfiguration>{};
  auto configuration = read_ai_configuration_text(**bytes);
  if (!configuration) return std::unexpected(configuration.error());
  if (auto valid = validate_ai_configuration(*configuration); !valid) return std::unexpected(valid.error());
  configuration->schema_version = 2;
  return std::optional<AiConfiguration>(std::move(*configuration));
}

std::expected<void, AiErrorCode> delete_ai_configuration_file(const shared::storage_paths::StoragePaths& storage) {
  auto path = ai_settings_path(storage, kFileName);
  if (!path) {
    base::log::warn("quillmere_core::ai::configuration_file", "ai_configuration_path_unavailable");
    return std::unexpected(path.error());
  }
  auto removed = platform::host::remove_at(platform::host::kNoDescriptor, path->c_str(), false);
  if (!removed && removed.error().kind != platform::error::IoErrorKind::NotFound) {
    const auto& io = removed.error();
    log_ai_settings_io_failure("Delete", platform::error::io_error_kind_name(io.kind), io.os_code);
    return std::unexpected(AiErrorCode::configurationUnavailable);
  }
  return {};
}

std::expected<AiSettingsView, AiErrorCode> save_ai_settings(const shared::storage_paths::StoragePaths& storage,
                                                            const AiConfigurationUpdate& update) {
  std::string endpoint;
  if (!(update.mode == AiServiceMode::free && trim_unicode_white_space(update.endpoint).empty())) {
    auto normal = normalize_ai_endpoint(update.endpoint);
    if (!normal) return std::unexpected(normal.error());
    endpoint = std::move(*normal);
  }
  std::string key;
  if (update.api_key) {
    key = std::string(trim_unicode_white_space(*update.api_key));
  } else {
    auto stored = load_ai_configuration(storage);
    if (!stored) return std::unexpected(stored.error());
    if (!*stored) return std::unexpected(AiErrorCode::notConfigured);
    // A key stays with the endpoint it was given for.
    if ((*stored)->endpoint != endpoint) return std::unexpected(AiErrorCode::invalidConfiguration);
    key = (*stored)->api_key;
  }
  AiConfiguration configuration{
      .schema_version = 2,
      .mode = update.mode,
      .free_consent = update.free_consent,
      .endpoint = std::move(endpoint),
      .model = std::string(trim_unicode_white_space(update.model)),
      .api_key = std::move(key),
      .reasoning = update.reasoning,
      .temperature = update.temperature,
      .max_tokens = update.max_tokens,
  };
  if (auto valid = validate_ai_configuration(configuration); !valid) return std::unexpected(valid.error());
  auto text = write_ai_configuration_text(configuration);
  if (!text) return std::unexpected(text.error());
  auto path = ai_settings_path(storage, kFileName);
  if (!path) {
    base::log::warn("quillmere_core::ai::configuration_file", "ai_configuration_path_unavailable");
    return std::unexpected(path.error());
  }
  if (auto written = replace_ai_settings_file(*path, *text); !written) return std::unexpected(written.error());
  return build_ai_settings_view(configuration, false);
}

AiSettingsView build_ai_settings_view(const AiConfiguration& c, bool free_available) {
  return AiSettingsView{
      .schema_version = 2,
      .mode = c.mode,
      .free_consent = c.free_consent,
      .free_available = free_available,
      .endpoint = c.endpoint,
      .model = c.model,
      .has_key = !c.api_key.empty(),
      .reasoning = c.reasoning,
      .temperature = c.temperature && std::isfinite(*c.temperature) ? c.temperature : std::nullopt,
      .max_tokens = c.max_tokens,
  };
}

}  // namespace quillmere::core::assistant
