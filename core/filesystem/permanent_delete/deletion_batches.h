#pragma once

// A batch of deletions that ends with one history record (the duplicate and
// large-file deletions) notes itself beside the deletion journal: what it was
// asked to delete when it starts, then each item as it goes. The note is
// removed once the batch's record was written. A process killed mid-batch
// leaves the note, and the next start writes the record from it: what the note
// lists as removed, and what the journal's recovery found gone or finished,
// counts as deleted; every other requested item as not confirmed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/filesystem/permanent_delete/stranded_deletions.h"
#include "core/history/history_store.h"
#include "core/history/operation_record.h"
#include "core/history/record_builders.h"
#include "core/shared/error/core_error.h"

namespace quillmere::core::filesystem::permanent_delete {

inline constexpr std::string_view kDeletionBatchFolderName = "deletion-batches";

struct DeletionBatchHeader {
  std::string record_id;
  history::FileCleanupKind kind = history::FileCleanupKind::duplicate_files;
  std::uint64_t started_at_ms = 0;
  std::uint64_t expected_bytes = 0;
  std::vector<std::string> requested;  // native paths
};

class DeletionBatchNote {
 public:
  // Noted beside the batch's journal file; inert when there is none or the
  // note cannot be written (logged: the batch still runs).
  [[nodiscard]] static DeletionBatchNote begin(const DeletionBatchHeader& header, const DeletionJournal* journal);

  DeletionBatchNote() = default;
  DeletionBatchNote(DeletionBatchNote&& other) noexcept;
  DeletionBatchNote& operator=(DeletionBatchNote&& other) noexcept;
  DeletionBatchNote(const DeletionBatchNote&) = delete;
  DeletionBatchNote& operator=(const DeletionBatchNote&) = delete;
  ~DeletionBatchNote() = default;

  // The item is gone from its path.
  void removed(std::string_view path, std::uint64_t released_bytes);
  // The batch wrote its record (or tried to): the note goes.
  void close();

 private:
  std::filesystem::path file_;
};

// Saves `record` in `store` unless a record of its id is there already: a
// batch may have written its record before the crash that kept its note.
[[nodiscard]] std::expected<void, shared::error::CoreError> save_once_in_history(history::HistoryStore& store,
                                                                                 history::OperationRecord record);

// Writes the record of every batch noted in the journal's folder, counting
// as deleted also the `deleted_targets` of the journal's recovery, through
// `history` (the program's saves each record once, see save_once_in_history);
// without a saver nothing is written and the notes stay.
std::uint64_t recover_deletion_batches(const std::filesystem::path& journal,
                                       const std::vector<std::filesystem::path>& deleted_targets,
                                       const RecoveryHistory& history = {});

}  // namespace quillmere::core::filesystem::permanent_delete
