#pragma once

// Finished disk analyses kept in memory under their scan id, so that later
// commands (open, permanent delete) can check an entry against what was
// actually shown, and see it gone after a deletion.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync/poisonable_mutex.h"
#include "core/filesystem/permanent_delete/scan_result_updates.h"
#include "core/operations/result_sessions.h"
#include "core/shared/paths/entry_key.h"
#include "core/storage/analysis/models.h"

namespace quillmere::core::storage::analysis {

inline constexpr std::size_t kAnalysisSessionLimit = 80;
inline constexpr std::string_view kAnalysisSessionUnavailable = "the disk-analysis result session is unavailable";
inline constexpr std::string_view kAnalysisSessionExpired = "the disk-analysis result session expired; scan again";
inline constexpr std::string_view kAnalysisItemNotInSession =
    "the selected item is not part of the current disk analysis";
inline constexpr std::string_view kAnalysisItemAmbiguous =
    "the selected item names more than one entry of the current disk analysis";

// An entry as the session holds it (see the deletion's request).
using AnalysisSessionItem = filesystem::permanent_delete::AnalysisEntryDeleteRequest;

class AnalysisResultSessionStore final : public filesystem::permanent_delete::AnalysisEntrySessions {
 public:
  // Each fails with OperationFailed and the message the page shows.
  // Gives the result the next scan id and keeps a copy; a result of the same
  // root is replaced, and beyond 80 results the oldest go.
  [[nodiscard]] std::expected<StorageAnalysisResult, shared::error::CoreError> create(StorageAnalysisResult result);
  // The one entry the selection names (see select_entry): by its key, or by
  // its path text byte for byte; a text that several entries show is refused.
  [[nodiscard]] std::expected<AnalysisSessionItem, shared::error::CoreError> resolve(
      std::uint64_t scan_id, const shared::paths::EntrySelection& selection) override;
  // Corrects the session after a permanent deletion and drops other sessions
  // that the deletion touched; `deleted_path` is native.
  [[nodiscard]] std::expected<void, shared::error::CoreError> remove_item(std::uint64_t scan_id,
                                                                          std::string_view deleted_path,
                                                                          std::uint64_t fallback_bytes) override;

  // A copy of the stored result with that scan id.
  [[nodiscard]] std::optional<StorageAnalysisResult> find(std::uint64_t scan_id);

  [[nodiscard]] base::sync::PoisonableMutex& mutex_for_tests() { return results_.mutex_for_tests(); }

 private:
  operations::ResultSessionStore<StorageAnalysisResult> results_{kAnalysisSessionLimit,
                                                                 &StorageAnalysisResult::scan_id};
};

}  // namespace quillmere::core::storage::analysis
