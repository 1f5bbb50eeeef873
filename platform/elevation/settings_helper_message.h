#pragma once

// The two documents of one system settings exchange: the request the
// application writes for the elevated settings helper and the response the
// helper writes back, both as files.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/record.h"
#include "platform/elevation/maintenance_helper_event.h"
#include "platform/error/platform_error.h"

namespace quillmere::platform::elevation {

inline constexpr std::string_view kSettingsProtocol = "quillmere-system-settings-helper-v2";
inline constexpr std::size_t kSettingsDocumentLimit = 1048576;
inline constexpr std::size_t kSettingsBatchLimit = 256;

struct SnapshotText {
  std::string value;
  friend bool operator==(const SnapshotText&, const SnapshotText&) = default;
};
struct SnapshotIntegerMap {
  // Ordered by the keys' bytes, the order the map is written in.
  std::map<std::string, std::optional<std::int64_t>> value;
  friend bool operator==(const SnapshotIntegerMap&, const SnapshotIntegerMap&) = default;
};
struct PlatformSystemSettingSnapshot : std::variant<SnapshotText, SnapshotIntegerMap> {
  using variant::variant;
};

struct SettingMissing {
  friend bool operator==(const SettingMissing&, const SettingMissing&) = default;
};
struct SettingBoolean {
  bool value = false;
  friend bool operator==(const SettingBoolean&, const SettingBoolean&) = default;
};
struct SettingInteger {
  std::int64_t value = 0;
  friend bool operator==(const SettingInteger&, const SettingInteger&) = default;
};
struct SettingText {
  std::string value;
  friend bool operator==(const SettingText&, const SettingText&) = default;
};
struct SettingSnapshot {
  PlatformSystemSettingSnapshot value;
  friend bool operator==(const SettingSnapshot&, const SettingSnapshot&) = default;
};
struct PlatformSystemSettingValue
    : std::variant<SettingMissing, SettingBoolean, SettingInteger, SettingText, SettingSnapshot> {
  using variant::variant;
};

struct PlatformSystemSettingChangeRequest {
  std::string setting_id;
  PlatformSystemSettingValue expected_value;
  PlatformSystemSettingValue desired_value;
  friend bool operator==(const PlatformSystemSettingChangeRequest&,
                         const PlatformSystemSettingChangeRequest&) = default;
};
struct SystemSettingsHelperRequest {
  std::string protocol;
  std::string nonce;
  std::vector<PlatformSystemSettingChangeRequest> items;
  friend bool operator==(const SystemSettingsHelperRequest&, const SystemSettingsHelperRequest&) = default;
};

struct PlatformSystemSettingChangeResult {
  PlatformSystemSettingValue value;
  bool changed = false;
  bool verified = false;
  friend bool operator==(const PlatformSystemSettingChangeResult&, const PlatformSystemSettingChangeResult&) = default;
};
struct SystemSettingsHelperResponseItem {
  std::optional<PlatformSystemSettingChangeResult> outcome;
  std::optional<WireErrorCode> error_code;
  bool mutation_possible = false;
  friend bool operator==(const SystemSettingsHelperResponseItem&, const SystemSettingsHelperResponseItem&) = default;
};
struct SystemSettingsHelperResponse {
  std::string protocol;
  std::string nonce;
  std::vector<SystemSettingsHelperResponseItem> items;
  friend bool operator==(const SystemSettingsHelperResponse&, const SystemSettingsHelperResponse&) = default;
};

// Application side: refused before anything is launched (NotAttempted).
[[nodiscard]] std::expected<std::string, error::PlatformError> serialize_system_settings_helper_request(
    const SystemSettingsHelperRequest& request);
// Helper side.
[[nodiscard]] std::expected<std::string, error::PlatformError> serialize_system_settings_helper_response(
    const SystemSettingsHelperResponse& response);
[[nodiscard]] std::expected<SystemSettingsHelperRequest, error::PlatformError>
deserialize_system_settings_helper_request(std::string_view bytes);

// Application side, after the helper exited 0: the response bounded, parsed
// and correlated with the request. Every failure here comes after the helper
// may have changed settings.
[[nodiscard]] std::expected<SystemSettingsHelperResponse, error::PlatformError> accept_system_settings_helper_response(
    std::string_view bytes, const SystemSettingsHelperRequest& request);

// One answer in its own right: the result, or the failure it stands for.
[[nodiscard]] std::expected<PlatformSystemSettingChangeResult, error::PlatformError> interpret_settings_response_item(
    const SystemSettingsHelperResponseItem& item);

}  // namespace quillmere::platform::elevation

namespace quillmere::base::json {

// The tagged values carry a bare value (not a record) under "value", so their
// content is read and written here around the kernel's adjacent-tag reader.
template <>
struct Codec<platform::elevation::PlatformSystemSettingSnapshot> {
  static bool decode(const Val& v, platform::elevation::PlatformSystemSettingSnapshot& out, ReadError& error);
  static void encode(JsonWriter& writer, const platform::elevation::PlatformSystemSettingSnapshot& snapshot);
};
template <>
struct Codec<platform::elevation::PlatformSystemSettingValue> {
  static bool decode(const Val& v, platform::elevation::PlatformSystemSettingValue& out, ReadError& error);
  static void encode(JsonWriter& writer, const platform::elevation::PlatformSystemSettingValue& value);
};

template <>
struct Record<platform::elevation::PlatformSystemSettingChangeRequest> {
  using R = platform::elevation::PlatformSystemSettingChangeRequest;
  static constexpr std::string_view name = "PlatformSystemSettingChangeRequest";
  static constexpr auto fields = field_list(
      field("settingId", &R::setting_id),
      field("expectedValue", &R::expected_value),
      field("desiredValue", &R::desired_value));
};
template <>
struct Record<platform::elevation::SystemSettingsHelperRequest> {
  using R = platform::elevation::SystemSettingsHelperRequest;
  static constexpr std::string_view name = "SystemSettingsHelperRequest";
  static constexpr auto fields = field_list(
      field("protocol", &R::protocol),
      field("nonce", &R::nonce),
      field("items", &R::items));
};
template <>
struct Record<platform::elevation::PlatformSystemSettingChangeResult> {
  using R = platform::elevation::PlatformSystemSettingChangeResult;
  static constexpr std::string_view name = "PlatformSystemSettingChangeResult";
  static constexpr auto fields = field_list(
      field("value", &R::value),
      field("changed", &R::changed),
      field("verified", &R::verified));
};
template <>
struct Record<platform::elevation::SystemSettingsHelperResponseItem> {
  using R = platform::elevation::SystemSettingsHelperResponseItem;
  static constexpr std::string_view name = "SystemSettingsHelperResponseItem";
  static constexpr auto fields = field_list(
      field("outcome", &R::outcome),
      field("errorCode", &R::error_code),
      field("mutationPossible", &R::mutation_possible));
};
template <>
struct Record<platform::elevation::SystemSettingsHelperResponse> {
  using R = platform::elevation::SystemSettingsHelperResponse;
  static constexpr std::string_view name = "SystemSettingsHelperResponse";
  static constexpr auto fields = field_list(
      field("protocol", &R::protocol),
      field("nonce", &R::nonce),
      field("items", &R::items));
};

}  // namespace quillmere::base::json
