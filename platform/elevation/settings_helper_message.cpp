#include "platform/elevation/settings_helper_message.h"

#include <utility>

#include "base/json/codec.h"
#include "base/json/refusal_text.h"

namespace quillmere::base::json {

namespace {

namespace el = platform::elevation;

constexpr std::array<std::string_view, 2> kSnapshotNames{"text", "integerMap"};
constexpr std::array<std::string_view, 5> kValueNames{"missing", "boolean", "integer", "text", "snapshot"};

// A variant that carries content but was given none.
bool refuse_missing_content(const detail::TagSplit& split, std::string_view union_name, ReadError& error) {
  if (split.from_array) {
    return detail::fail_after(split.rest, error,
                              invalid_length_text(split.rest.size(), detail::adjacent_expectation(union_name)));
  }
  return detail::fail_after(split.rest, error, missing_field_text("value"));
}

template <class Content, class Alternative, class Union>
bool read_content(const detail::TagSplit& split, std::string_view union_name, Union& out, ReadError& error) {
  if (!split.has_content) return refuse_missing_content(split, union_name, error);
  Content content{};
  if (!decode(split.rest, content, error)) return false;
  out = Alternative{std::move(content)};
  return true;
}

}  // namespace

bool Codec<el::PlatformSystemSettingSnapshot>::decode(const Val& v, el::PlatformSystemSettingSnapshot& out,
                                                      ReadError& error) {
  constexpr std::string_view name = "PlatformSystemSettingSnapshot";
  return detail::read_adjacent_union(
      v, name, "type", "value", kSnapshotNames, UnknownKeys::skip,
      [&](const detail::TagSplit& split) {
        if (split.variant == 0) return read_content<std::string, el::SnapshotText>(split, name, out, error);
        return read_content<std::map<std::string, std::optional<std::int64_t>>, el::SnapshotIntegerMap>(split, name,
                                                                                                        out, error);
      },
      error);
}

void Codec<el::PlatformSystemSettingSnapshot>::encode(JsonWriter& writer,
                                                      const el::PlatformSystemSettingSnapshot& snapshot) {
  const auto& variant = static_cast<const el::PlatformSystemSettingSnapshot::variant&>(snapshot);
  writer.begin_object();
  writer.key("type");
  writer.string(kSnapshotNames[variant.index()]);
  writer.key("value");
  std::visit([&](const auto& alternative) { json::encode(writer, alternative.value); }, variant);
  writer.end_object();
}

bool Codec<el::PlatformSystemSettingValue>::decode(const Val& v, el::PlatformSystemSettingValue& out,
                                                   ReadError& error) {
  constexpr std::string_view name = "PlatformSystemSettingValue";
  return detail::read_adjacent_union(
      v, name, "type", "value", kValueNames, UnknownKeys::skip,
      [&](const detail::TagSplit& split) {
        switch (split.variant) {
          case 0:
            // Only null stands for "no content": an empty object or array is content.
            if (split.has_content && split.rest.node().kind != Kind::null) {
              return detail::fail_after(split.rest, error, detail::invalid_type(split.rest.node(), "unit"));
            }
            out = el::SettingMissing{};
            return true;
          case 1:
            return read_content<bool, el::SettingBoolean>(split, name, out, error);
          case 2:
            return read_content<std::int64_t, el::SettingInteger>(split, name, out, error);
          case 3:
            return read_content<std::string, el::SettingText>(split, name, out, error);
          default:
            return read_content<el::PlatformSystemSettingSnapshot, el::SettingSnapshot>(split, name, out, error);
        }
      },
      error);
}

void Codec<el::PlatformSystemSettingValue>::encode(JsonWriter& writer, const el::PlatformSystemSettingValue& value) {
  const auto& variant = static_cast<const el::PlatformSystemSettingValue::variant&>(value);
  writer.begin_object();
  writer.key("type");
  writer.string(kValueNames[variant.index()]);
  std::visit(
      [&](const auto& alternative) {
        if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(alternative)>, el::SettingMissing>) {
          writer.key("value");
          json::encode(writer, alternative.value);
        }
      },
      variant);
  writer.end_object();
}

}  // namespace quillmere::base::json

namespace quillmere::platform::elevation {

namespace {

using error::MutationState;
using error::PlatformErrorCode;

std::unexpected<error::PlatformError> settings_failure(PlatformErrorCode code, std::string diagnostic,
                                                       MutationState state) {
  return std::unexpected(error::make_platform_error(code, std::move(diagnostic), state));
}

template <class T>
std::expected<std::string, error::PlatformError> serialize_document(const T& document, MutationState state) {
  auto text = base::json::write_json(document);
  if (!text) {
    return settings_failure(PlatformErrorCode::InvalidData, "serialize system settings helper message failed", state);
  }
  if (text->size() > kSettingsDocumentLimit) {
    return settings_failure(PlatformErrorCode::InvalidData, "system settings helper message is too large", state);
  }
  return std::move(*text);
}

}  // namespace

std::expected<std::string, error::PlatformError> serialize_system_settings_helper_request(
    const SystemSettingsHelperRequest& request) {
  if (request.items.empty() || request.items.size() > kSettingsBatchLimit) {
    return settings_failure(PlatformErrorCode::InvalidData, "system settings helper batch size is invalid",
                            MutationState::NotAttempted);
  }
  return serialize_document(request, MutationState::NotAttempted);
}

std::expected<std::string, error::PlatformError> serialize_system_settings_helper_response(
    const SystemSettingsHelperResponse& response) {
  return serialize_document(response, MutationState::MayHaveChanged);
}

std::expected<SystemSettingsHelperRequest, error::PlatformError> deserialize_system_settings_helper_request(
    std::string_view bytes) {
  auto request = base::json::read_json<SystemSettingsHelperRequest>(bytes);
  if (!request) {
    return settings_failure(PlatformErrorCode::InvalidData, "system settings helper message is invalid",
                            MutationState::NotAttempted);
  }
  return std::move(*request);
}

std::expected<SystemSettingsHelperResponse, error::PlatformError> accept_system_settings_helper_response(
    std::string_view bytes, const SystemSettingsHelperRequest& request) {
  // The helper has run: whatever is wrong with its answer, settings may have changed.
  constexpr MutationState kRan = MutationState::MayHaveChanged;
  if (bytes.size() > kSettingsDocumentLimit) {
    return settings_failure(PlatformErrorCode::InvalidData, "system settings helper message is too large", kRan);
  }
  auto response = base::json::read_json<SystemSettingsHelperResponse>(bytes);
  if (!response)
    return settings_failure(PlatformErrorCode::InvalidData, "system settings helper message is invalid", kRan);
  if (response->protocol != kSettingsProtocol || response->nonce != request.nonce) {
    return settings_failure(PlatformErrorCode::InvalidData, "system settings helper response correlation failed", kRan);
  }
  if (response->items.size() != request.items.size()) {
    return settings_failure(PlatformErrorCode::InvalidData, "system settings helper response item count is invalid",
                            kRan);
  }
  return std::move(*response);
}

std::expected<PlatformSystemSettingChangeResult, error::PlatformError> interpret_settings_response_item(
    const SystemSettingsHelperResponseItem& item) {
  if (!item.outcome && item.error_code) {
    return settings_failure(item.error_code->value, "system settings helper rejected the requested change",
                            item.mutation_possible ? MutationState::MayHaveChanged : MutationState::NotAttempted);
  }
  if (item.outcome && !item.error_code && !item.mutation_possible) return *item.outcome;
  return settings_failure(PlatformErrorCode::InvalidData, "system settings helper returned an invalid item",
                          MutationState::MayHaveChanged);
}

}  // namespace quillmere::platform::elevation
