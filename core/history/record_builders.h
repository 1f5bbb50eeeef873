#pragma once

// Turn the outcome of a finished deep-cleanup step or permanent deletion into
// an operation record ready for the store. Pure: no I/O, no failure.

#include <cstdint>
#include <string>
#include <vector>

#include "base/numeric/saturating.h"
#include "core/history/operation_record.h"
#include "core/history/permanent_delete_result.h"

namespace quillmere::core::history {

// Counts, byte totals and outcome are derived from the halves present; an
// absent half counts as zero.
[[nodiscard]] OperationRecord build_deep_cleanup_operation_record(std::string operation_id, std::uint64_t started_at_ms,
                                                                  std::uint64_t finished_at_ms, bool dry_run,
                                                                  DeepCleanupOperationDetails details);

enum class FileCleanupKind : std::uint8_t { large_files, duplicate_files };

// One item per selected path, failed ones first, at most 200 kept. A selected
// path counts as deleted only when the deletion listed it as removed: a path
// it reported neither removed nor failed is recorded as failed, because the
// file may still be there.
[[nodiscard]] OperationRecord build_file_cleanup_operation_record(
    std::string operation_id, FileCleanupKind kind, std::uint64_t started_at_ms, std::uint64_t finished_at_ms,
    std::vector<std::string> selected_paths, std::uint64_t expected_bytes, const PermanentDeleteResult& deletion);

// A record of `category` with its identifier and times; every count and byte
// figure starts at zero (released bytes absent) for the builder to fill in.
[[nodiscard]] OperationRecord new_operation_record(std::string operation_id, OperationCategory category,
                                                   std::uint64_t started_at_ms, std::uint64_t finished_at_ms);

// Cancellation wins over failures; failures make the outcome carry warnings.
[[nodiscard]] constexpr OperationOutcome operation_outcome(bool cancelled, std::uint64_t failed_item_count) {
  if (cancelled) return OperationOutcome::cancelled;
  return failed_item_count > 0 ? OperationOutcome::completedWithWarnings : OperationOutcome::completed;
}

using base::numeric::saturating_add;

}  // namespace quillmere::core::history
