#pragma once

// Whether one operation record is consistent enough to enter, or stay in, the
// history. Pure: no lock, no I/O, no log line.

#include <expected>

#include "core/history/operation_record.h"
#include "core/shared/error/core_error.h"

namespace quillmere::core::history {

// The first rule the record breaks, as a Persistence error (NotAttempted, no reason).
[[nodiscard]] std::expected<void, shared::error::CoreError> validate_history_record(const OperationRecord& record);

}  // namespace quillmere::core::history
