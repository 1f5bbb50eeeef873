#include "core/history/records.h"

#include "base/json/codec.h"
#include "base/text/utf8_text.h"

namespace quillmere::base::json {

namespace {

// The accepted names of a failure reason: its declared names with an older
// name inserted just before the name that replaced it.
template <class E>
constexpr auto with_alias(std::string_view alias, std::size_t before) {
  constexpr auto& names = Enum<E>::names;
  std::array<std::string_view, names.size() + 1> accepted{};
  for (std::size_t i = 0, out = 0; i < names.size(); ++i) {
    if (i == before) accepted[out++] = alias;
    accepted[out++] = names[i];
  }
  return accepted;
}

// Both reasons once had `moveToTrashFailed`, which `permanentDeleteFailed` replaced.
constexpr std::size_t kLeftoverAlias = 3;
constexpr auto kLeftoverReasonNames =
    with_alias<core::history::ApplicationLeftoverFailureReason>("moveToTrashFailed", kLeftoverAlias);
static_assert(kLeftoverReasonNames[kLeftoverAlias + 1] == "permanentDeleteFailed");

constexpr std::size_t kUninstallAlias = 9;
constexpr auto kUninstallReasonNames =
    with_alias<core::history::ApplicationUninstallFailureReason>("moveToTrashFailed", kUninstallAlias);
static_assert(kUninstallReasonNames[kUninstallAlias + 1] == "permanentDeleteFailed");

// The index of the value named by accepted name `index`, when the alias
// stands just before the name it stands for.
constexpr std::size_t without_alias(std::size_t index, std::size_t alias) { return index <= alias ? index : index - 1; }

}  // namespace

bool Codec<core::history::ApplicationLeftoverFailureReason>::decode(
    const Val& v, core::history::ApplicationLeftoverFailureReason& out, ReadError& error) {
  std::size_t index = 0;
  if (!detail::read_enum_index(v, kLeftoverReasonNames, index, error)) return false;
  out = static_cast<core::history::ApplicationLeftoverFailureReason>(without_alias(index, kLeftoverAlias));
  return true;
}

void Codec<core::history::ApplicationLeftoverFailureReason>::encode(
    JsonWriter& writer, core::history::ApplicationLeftoverFailureReason value) {
  writer.string(enum_name(value));
}

bool Codec<core::history::ApplicationUninstallFailureReason>::decode(
    const Val& v, core::history::ApplicationUninstallFailureReason& out, ReadError& error) {
  std::size_t index = 0;
  if (!detail::read_enum_index(v, kUninstallReasonNames, index, error)) return false;
  out = static_cast<core::history::ApplicationUninstallFailureReason>(without_alias(index, kUninstallAlias));
  return true;
}

void Codec<core::history::ApplicationUninstallFailureReason>::encode(
    JsonWriter& writer, core::history::ApplicationUninstallFailureReason value) {
  writer.string(enum_name(value));
}

}  // namespace quillmere::base::json

namespace quillmere::core::history {

namespace json = base::json;

namespace {

// Record texts are written as they stand; one that is not UTF-8 would make
// the JSON unreadable (and the next load set the whole history aside).
shared::error::CoreError write_failure(std::string text) {
  return shared::error::make_core_error(shared::error::CoreErrorCode::OperationFailed, std::move(text));
}

shared::error::CoreError read_failure(std::string text) {
  return shared::error::make_core_error(shared::error::CoreErrorCode::InvalidInput, std::move(text));
}

std::expected<std::string, shared::error::CoreError> checked_text(std::string text) {
  if (!base::text::is_valid_utf8(text))
    return std::unexpected(write_failure("a record holds text that is not valid UTF-8"));
  return text;
}

}  // namespace

std::expected<std::string, shared::error::CoreError> serialize_history_document(const HistoryDocument& document) {
  auto text = json::write_json(document, json::Layout::indented);
  if (!text) return std::unexpected(write_failure(std::move(text.error().message)));
  return checked_text(std::move(*text));
}

std::expected<HistoryDocument, shared::error::CoreError> deserialize_history_document(std::string_view bytes) {
  auto document = json::read_json<HistoryDocument>(bytes);
  if (!document) return std::unexpected(read_failure(document.error().display()));
  return std::move(*document);
}

std::expected<std::string, shared::error::CoreError> encode_operation_history_list(
    std::span<const OperationRecord> records) {
  std::string out;
  json::JsonWriter writer(out);
  writer.begin_array();
  for (const OperationRecord& record : records) json::encode(writer, record);
  writer.end_array();
  if (writer.failed()) return std::unexpected(write_failure(writer.error()));
  return checked_text(std::move(out));
}

std::expected<std::string, shared::error::CoreError> encode_operation_record(const OperationRecord& record) {
  auto text = json::write_json(record);
  if (!text) return std::unexpected(write_failure(std::move(text.error().message)));
  return checked_text(std::move(*text));
}

std::expected<OperationRecord, shared::error::CoreError> decode_operation_record(std::string_view text) {
  auto record = json::read_json<OperationRecord>(text);
  if (!record) return std::unexpected(read_failure(record.error().display()));
  return std::move(*record);
}

}  // namespace quillmere::core::history
