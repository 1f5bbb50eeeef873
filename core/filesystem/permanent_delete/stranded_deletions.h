#pragma once

// The deletion journal. Every staged run is noted, durably, before its item
// moves into the staging folder, and the note is cleared when the run ends.
// A note that outlives its process (killed mid-deletion) is settled at the
// next start; so is an item a run had to leave in its staging folder because
// the rename back failed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/filesystem/permanent_delete/deletion_file_system.h"
#include "core/filesystem/permanent_delete/permanent_delete.h"
#include "core/history/operation_record.h"
#include "core/shared/error/core_error.h"
#include "platform/host/clock.h"

namespace quillmere::core::filesystem::permanent_delete {

inline constexpr std::string_view kStrandedDeletionsFileName = "stranded-deletions.json";

// What the next start does with a noted run whose staged item is still there.
enum class JournalAction : std::uint8_t {
  finish,   // a run in progress: the user asked for the item to go
  restore,  // a run that left the item in staging: it goes back to its path
};

struct JournalEntry {
  PendingDeletion run;
  JournalAction action = JournalAction::restore;
};

// The journal as one file (<data>/stranded-deletions.json), rewritten durably
// on every change; removed when it holds nothing. The program's services make
// it before the data folder is known and name its file once it is; until then
// every run is refused before its item moves.
class FileDeletionJournal final : public DeletionJournal {
 public:
  FileDeletionJournal() = default;
  explicit FileDeletionJournal(std::filesystem::path file) : file_(std::move(file)) {}
  [[nodiscard]] std::expected<void, std::string> begin(const PendingDeletion& run) override;
  [[nodiscard]] std::expected<void, std::string> made_staging(const PendingDeletion& run) override;
  void end(const PendingDeletion& run, bool left_in_staging) override;
  // From now on runs are noted in this file; until then every run is refused before its item moves
  // (`begin` fails), so none goes unjournalled.
  void keep_in(std::filesystem::path file);
  // Empty while no file is named.
  [[nodiscard]] std::filesystem::path file() const;

 private:
  std::filesystem::path file_;
};

[[nodiscard]] std::expected<std::vector<JournalEntry>, std::string> read_deletion_journal(
    const std::filesystem::path& journal);

struct JournalRecoverySummary {
  std::uint64_t finished = 0;   // the staged item was deleted as asked
  std::uint64_t restored = 0;   // put back at its path
  std::uint64_t remaining = 0;  // left in staging and kept in the journal for a later start
  std::uint64_t closed = 0;     // nothing staged any more: the run had ended or never moved its item
  // Never acted on: an entry the engine could not have written, or whose
  // staging folder is not the one it made (see below).
  std::uint64_t set_aside = 0;
  // Where items were whose deletion the recovery finished, or found done
  // (nothing staged and the item no longer at its path).
  std::vector<std::filesystem::path> deleted_targets;
};

// Settles every noted run, at start-up before any deletion can begin. Every
// step names its entries inside folders opened from the root one component
// at a time without following a link, and acts only inside the staging folder
// the engine made: a real, owner-only folder of the user running the program
// whose identity is the one noted when it was made. When the staged item is
// gone, only the emptied staging folder is removed. When it is still the
// object that was inspected and the run was in progress, the deletion is
// finished (a contents run puts its retained folders back). Any other staged
// item, or one whose deletion cannot be finished, goes back to its path when
// the path is free; otherwise it stays, is logged, and keeps its entry.
// An entry the engine could not have written (an item staged anywhere but
// "<its folder>/.quillmere-delete-<pid>-<n>/target"), one with a link or no
// folder on its way, and one whose staging folder is another user's or not
// the one noted is set aside unread: refused and logged, and the journal as
// it was is kept beside it. An entry that notes no staging folder identity
// (written before it was noted) is set aside too unless its staging folder
// is an empty one of this user, which is removed. A journal that is no plain
// file, or larger than any the engine writes, is set aside unread.
// A journal or copy set aside is named after the wall time of `clock` (the
// program's), with a number after it when that name is taken: it never
// replaces what stands beside the journal.
// The runs' notes are recorded after this, with the summary's
// `deleted_targets` (core/operations/operation_notes.h).
[[nodiscard]] JournalRecoverySummary recover_deletion_journal(const std::filesystem::path& journal,
                                                              const platform::host::Clock& clock,
                                                              const DeletionFileSystem& fs);

}  // namespace quillmere::core::filesystem::permanent_delete
