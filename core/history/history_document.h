#pragma once

// The JSON form of the history document "history.json" and of operation
// records as the front end receives them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/history/operation_record.h"
#include "core/shared/error/core_error.h"

namespace quillmere::core::history {

inline constexpr std::uint32_t HISTORY_DOCUMENT_SCHEMA_VERSION = 3;
inline constexpr std::size_t MAX_HISTORY_RECORDS = 100;

struct HistoryDocument {
  std::uint32_t schema_version = HISTORY_DOCUMENT_SCHEMA_VERSION;
  // Newest first.
  std::vector<OperationRecord> records;

  friend bool operator==(const HistoryDocument&, const HistoryDocument&) = default;
};

// A write fails with OperationFailed, a read with InvalidInput; the diagnostic is the writer's or
// the reader's text.

// Indented by two blanks, without a final line break.
[[nodiscard]] std::expected<std::string, shared::error::CoreError> serialize_history_document(
    const HistoryDocument& document);

// Strict: one JSON value, both keys required, no other key. The error is the
// reader's text with the line and column where reading stopped.
[[nodiscard]] std::expected<HistoryDocument, shared::error::CoreError> deserialize_history_document(
    std::string_view bytes);

// The answer of "list_history": a compact JSON array of records.
[[nodiscard]] std::expected<std::string, shared::error::CoreError> encode_operation_history_list(
    std::span<const OperationRecord> records);

// One record, compact, as it travels inside other results.
[[nodiscard]] std::expected<std::string, shared::error::CoreError> encode_operation_record(
    const OperationRecord& record);
[[nodiscard]] std::expected<OperationRecord, shared::error::CoreError> decode_operation_record(std::string_view text);

}  // namespace quillmere::core::history
