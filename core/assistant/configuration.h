#pragma once

// How the assistant reaches a model: the official service ("free") or an
// OpenAI-compatible endpoint of the user's ("custom"), kept in "ai.json".
//
// The API key belongs to the endpoint it was saved with: a save that does not
// send the key again keeps it only for that same endpoint, the key is stored
// owner-only, never logged, and never handed back to the page (the editor's
// view carries an empty key; the settings view only says whether one is set).
// A custom endpoint must use HTTPS; plain HTTP is accepted only on this machine.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "core/assistant/ai_error.h"
#include "core/shared/storage_paths/storage_paths.h"

namespace quillmere::core::assistant {

enum class AiServiceMode : std::uint8_t { free, custom };
enum class ReasoningMode : std::uint8_t { default_, disabled };

struct AiConfiguration {
  std::uint8_t schema_version = 2;
  AiServiceMode mode = AiServiceMode::custom;  // a stored document without "mode"
  bool free_consent = false;
  std::string endpoint;
  std::string model;
  std::string api_key;
  ReasoningMode reasoning = ReasoningMode::default_;
  std::optional<double> temperature{};
  std::optional<std::uint32_t> max_tokens{};
};

// What is used when "ai.json" does not exist: the official service, no consent yet.
[[nodiscard]] AiConfiguration default_ai_configuration();

// The `update` argument of "ai_save_settings".
struct AiConfigurationUpdate {
  AiServiceMode mode = AiServiceMode::free;
  bool free_consent = false;
  std::string endpoint{};
  std::string model{};
  std::optional<std::string> api_key;  // none: keep the stored key (same endpoint only)
  ReasoningMode reasoning = ReasoningMode::default_;
  std::optional<double> temperature{};
  std::optional<std::uint32_t> max_tokens{};
};

// The answer of "ai_get_settings" and "ai_save_settings": never the key itself.
struct AiSettingsView {
  std::uint8_t schema_version = 2;
  AiServiceMode mode = AiServiceMode::free;
  bool free_consent = false;
  bool free_available = false;
  std::string endpoint;
  std::string model;
  bool has_key = false;
  ReasoningMode reasoning = ReasoningMode::default_;
  std::optional<double> temperature;
  std::optional<std::uint32_t> max_tokens;
};

// The answer of "ai_get_configuration"; its configuration's key is always empty.
struct AiConfigurationView {
  std::optional<AiConfiguration> configuration;
  bool free_available = false;
};

// Parsed pieces of an endpoint address.
struct AiEndpoint {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // lower case; an IPv6 address in brackets
  std::optional<std::uint16_t> port;
  std::string path;                        // begins with "/"
  [[nodiscard]] std::string text() const;  // the normal form, without trailing "/"
};
// An absolute http(s) address without user, password, query or fragment.
[[nodiscard]] std::expected<AiEndpoint, AiErrorCode> parse_ai_endpoint(std::string_view text);
[[nodiscard]] bool is_loopback_ai_host(const AiEndpoint& endpoint);
// Trimmed, trailing "/" removed, parsed, at most 512 bytes, not ending in
// "/chat/completions", HTTPS unless the host is loopback.
[[nodiscard]] std::expected<std::string, AiErrorCode> normalize_ai_endpoint(std::string_view text);

[[nodiscard]] std::expected<void, AiErrorCode> validate_ai_configuration(const AiConfiguration& configuration);

// The stored document's text (indented), and its reading (invalidConfiguration on any fault).
[[nodiscard]] std::expected<std::string, AiErrorCode> write_ai_configuration_text(const AiConfiguration& configuration);
[[nodiscard]] std::expected<AiConfiguration, AiErrorCode> read_ai_configuration_text(std::string_view text);

// "ai.json" in the data folder of `storage`: none when it does not exist; the loaded schema
// version is always 2.
[[nodiscard]] std::expected<std::optional<AiConfiguration>, AiErrorCode> load_ai_configuration(
    const shared::storage_paths::StoragePaths& storage);
[[nodiscard]] std::expected<void, AiErrorCode> delete_ai_configuration_file(
    const shared::storage_paths::StoragePaths& storage);
[[nodiscard]] std::expected<AiSettingsView, AiErrorCode> save_ai_settings(
    const shared::storage_paths::StoragePaths& storage, const AiConfigurationUpdate& update);

// `free_available` is the official service's availability.
[[nodiscard]] AiSettingsView build_ai_settings_view(const AiConfiguration& configuration, bool free_available);

}  // namespace quillmere::core::assistant

namespace quillmere::base::json {
template <>
struct Enum<core::assistant::AiServiceMode> {
  static constexpr std::string_view name = "AiServiceMode";
  static constexpr std::array<std::string_view, 2> names{"free", "custom"};
};
template <>
struct Enum<core::assistant::ReasoningMode> {
  static constexpr std::string_view name = "ReasoningMode";
  static constexpr std::array<std::string_view, 2> names{"default", "disabled"};
};
template <>
struct Record<core::assistant::AiConfiguration> {
  using T = core::assistant::AiConfiguration;
  static constexpr std::string_view name = "AiConfiguration";
  static constexpr auto fields = field_list(
      field("schemaVersion", &T::schema_version), field("mode", &T::mode, defaulted),
      field("freeConsent", &T::free_consent, defaulted), field("endpoint", &T::endpoint), field("model", &T::model),
      field("apiKey", &T::api_key), field("reasoning", &T::reasoning),
      field("temperature", &T::temperature, omit_if_absent), field("maxTokens", &T::max_tokens, omit_if_absent));
};
template <>
struct Record<core::assistant::AiConfigurationUpdate> {
  using T = core::assistant::AiConfigurationUpdate;
  static constexpr std::string_view name = "AiConfigurationUpdate";
  static constexpr auto fields =
      field_list(field("mode", &T::mode), field("freeConsent", &T::free_consent), field("endpoint", &T::endpoint),
                 field("model", &T::model), field("apiKey", &T::api_key), field("reasoning", &T::reasoning),
                 field("temperature", &T::temperature, defaulted), field("maxTokens", &T::max_tokens, defaulted));
};
template <>
struct Record<core::assistant::AiSettingsView> {
  using T = core::assistant::AiSettingsView;
  static constexpr std::string_view name = "AiSettingsView";
  static constexpr auto fields = field_list(
      field("schemaVersion", &T::schema_version), field("mode", &T::mode), field("freeConsent", &T::free_consent),
      field("freeAvailable", &T::free_available), field("endpoint", &T::endpoint), field("model", &T::model),
      field("hasKey", &T::has_key), field("reasoning", &T::reasoning), field("temperature", &T::temperature, defaulted),
      field("maxTokens", &T::max_tokens, defaulted));
};
template <>
struct Record<core::assistant::AiConfigurationView> {
  using T = core::assistant::AiConfigurationView;
  static constexpr std::string_view name = "AiConfigurationView";
  static constexpr auto fields =
      field_list(field("configuration", &T::configuration), field("freeAvailable", &T::free_available));
};
}  // namespace quillmere::base::json
