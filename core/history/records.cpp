#include "core/history/records.h"

#include <utility>
#include <variant>

#include "core/shared/json/refusal_text.h"
#include "core/shared/json/codec.h"
#include "core/shared/json/utf8.h"

namespace quillmere::core::shared::json {

namespace {

using history::OperationCategory;
using history::OperationDetails;

// Accepted names of the two failure reasons, with the older name of
// `permanentDeleteFailed` just before it.
constexpr std::array<std::string_view, 5> kLeftoverReasonNames{
    "candidateChanged", "ownerReappeared", "applicationRunning", "moveToTrashFailed", "permanentDeleteFailed"};
constexpr std::size_t kLeftoverAlias = 3;

constexpr std::array<std::string_view, 16> kUninstallReasonNames{
    "applicationUnavailable", "applicationRunning",    "processStateUnavailable",
    "catalogChanged",         "componentUnavailable",  "componentChanged",
    "unsupportedExecutor",    "executionAborted",      "externalUninstallerContinuing",
    "moveToTrashFailed",      "permanentDeleteFailed", "recoveryRequired",
    "nativeInstallerFailed",  "removalUnconfirmed",    "nativeInstallerFailedAfterRemoval",
    "verificationFailed"};
constexpr std::size_t kUninstallAlias = 9;

// The index of the value named by accepted name `index`, when the alias
// stands just before the name it stands for.
constexpr std::size_t without_alias(std::size_t index, std::size_t alias) { return index <= alias ? index : index - 1; }

constexpr std::string_view kDetailsExpectation = "adjacently tagged enum OperationDetails";
constexpr std::string_view kTagKey = "type";
constexpr std::string_view kPayloadKey = "payload";

using DetailsVariant = detail::variant_of<OperationDetails>;

template <std::size_t I>
bool decode_payload_as(const Val& payload, OperationDetails& out, ReadError& error) {
  std::variant_alternative_t<I, DetailsVariant> content{};
  if (!decode(payload, content, error)) return false;
  out.template emplace<I>(std::move(content));
  return true;
}

template <std::size_t... I>
bool decode_payload(std::size_t variant, const Val& payload, OperationDetails& out, ReadError& error,
                    std::index_sequence<I...>) {
  bool result = false;
  (void)((variant == I ? (result = decode_payload_as<I>(payload, out, error), true) : false) || ...);
  return result;
}

bool decode_payload(std::size_t variant, const Val& payload, OperationDetails& out, ReadError& error) {
  return decode_payload(variant, payload, out, error, std::make_index_sequence<std::variant_size_v<DetailsVariant>>());
}

bool read_category_tag(const Val& tag, std::size_t& variant, ReadError& error) {
  return detail::read_enum_index(tag, Enum<OperationCategory>::names, variant, error);
}

bool decode_details_object(const Val& v, OperationDetails& out, ReadError& error) {
  std::size_t variant = 0;
  bool has_tag = false;
  bool has_payload = false;
  bool decoded = false;
  Val buffered;
  const bool ok = v.each([&](const Val& entry) {
    const std::string_view key = entry.node().key;
    if (key == kTagKey) {
      if (has_tag) return detail::fail_before(entry, error, duplicate_field_text(key));
      has_tag = true;
      return read_category_tag(entry, variant, error);
    }
    if (key == kPayloadKey) {
      if (has_payload) return detail::fail_before(entry, error, duplicate_field_text(key));
      has_payload = true;
      if (has_tag) {
        decoded = true;
        return decode_payload(variant, entry, out, error);
      }
      // The tag is not known yet: the payload is set aside and read once it is.
      buffered = Val{entry.doc, entry.index, Source::buffered};
      return true;
    }
    return true;
  });
  if (!ok) return false;
  if (!has_tag) return detail::fail_after(v, error, missing_field_text(kTagKey));
  if (!has_payload) return detail::fail_after(v, error, missing_field_text(kPayloadKey));
  if (!decoded) return decode_payload(variant, buffered, out, error);
  return true;
}

bool decode_details_array(const Val& v, OperationDetails& out, ReadError& error) {
  const std::size_t count = v.size();
  if (count == 0) return detail::fail_after(v, error, invalid_length_text(0, kDetailsExpectation));
  const Val tag{v.doc, v.index + 1, v.source};
  std::size_t variant = 0;
  if (!read_category_tag(tag, variant, error)) return false;
  if (count == 1) return detail::fail_after(v, error, invalid_length_text(1, kDetailsExpectation));
  const Val payload{v.doc, tag.node().next, v.source};
  if (!decode_payload(variant, payload, out, error)) return false;
  if (count > 2) return detail::refuse_extra_elements(v, Val{v.doc, payload.node().next, v.source}, 2, error);
  return true;
}

}  // namespace

bool Codec<history::ApplicationLeftoverFailureReason>::decode(const Val& v,
                                                              history::ApplicationLeftoverFailureReason& out,
                                                              ReadError& error) {
  std::size_t index = 0;
  if (!detail::read_enum_index(v, kLeftoverReasonNames, index, error)) return false;
  out = static_cast<history::ApplicationLeftoverFailureReason>(without_alias(index, kLeftoverAlias));
  return true;
}

void Codec<history::ApplicationLeftoverFailureReason>::encode(JsonWriter& writer,
                                                              history::ApplicationLeftoverFailureReason value) {
  writer.string(enum_name(value));
}

bool Codec<history::ApplicationUninstallFailureReason>::decode(const Val& v,
                                                               history::ApplicationUninstallFailureReason& out,
                                                               ReadError& error) {
  std::size_t index = 0;
  if (!detail::read_enum_index(v, kUninstallReasonNames, index, error)) return false;
  out = static_cast<history::ApplicationUninstallFailureReason>(without_alias(index, kUninstallAlias));
  return true;
}

void Codec<history::ApplicationUninstallFailureReason>::encode(JsonWriter& writer,
                                                               history::ApplicationUninstallFailureReason value) {
  writer.string(enum_name(value));
}

bool Codec<OperationDetails>::decode(const Val& v, OperationDetails& out, ReadError& error) {
  switch (v.node().kind) {
    case Kind::object:
      return decode_details_object(v, out, error);
    case Kind::array:
      return decode_details_array(v, out, error);
    default:
      return detail::fail_after(v, error, detail::invalid_type(v.node(), kDetailsExpectation));
  }
}

void Codec<OperationDetails>::encode(JsonWriter& writer, const OperationDetails& value) {
  writer.begin_object();
  writer.key(kTagKey);
  writer.string(enum_name(value.category()));
  writer.key(kPayloadKey);
  std::visit([&](const auto& payload) { json::encode(writer, payload); }, static_cast<const DetailsVariant&>(value));
  writer.end_object();
}

}  // namespace quillmere::core::shared::json

namespace quillmere::core::history {

namespace json = shared::json;

namespace {

// Record texts are written as they stand; one that is not UTF-8 would make
// the JSON unreadable (and the next load set the whole history aside).
std::expected<std::string, std::string> checked_text(std::string text) {
  if (!json::is_valid_utf8(text)) return std::unexpected(std::string("a record holds text that is not valid UTF-8"));
  return text;
}

}  // namespace

std::expected<std::string, std::string> serialize_history_document(const HistoryDocument& document) {
  auto text = json::write_json(document, json::Layout::indented);
  if (!text) return std::unexpected(std::move(text.error().message));
  return checked_text(std::move(*text));
}

std::expected<HistoryDocument, std::string> deserialize_history_document(std::string_view bytes) {
  auto document = json::read_json<HistoryDocument>(bytes);
  if (!document) return std::unexpected(document.error().display());
  return std::move(*document);
}

std::expected<std::string, std::string> encode_operation_history_list(std::span<const OperationRecord> records) {
  std::string out;
  json::JsonWriter writer(out);
  writer.begin_array();
  for (const OperationRecord& record : records) json::encode(writer, record);
  writer.end_array();
  if (writer.failed()) return std::unexpected(writer.error());
  return checked_text(std::move(out));
}

std::expected<std::string, std::string> encode_operation_record(const OperationRecord& record) {
  auto text = json::write_json(record);
  if (!text) return std::unexpected(std::move(text.error().message));
  return checked_text(std::move(*text));
}

std::expected<OperationRecord, std::string> decode_operation_record(std::string_view text) {
  auto record = json::read_json<OperationRecord>(text);
  if (!record) return std::unexpected(record.error().display());
  return std::move(*record);
}

}  // namespace quillmere::core::history
