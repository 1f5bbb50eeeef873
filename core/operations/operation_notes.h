#pragma once

// The notes of runs that change something, as files in one folder of the data
// folder, and their recovery at the next start.
//
// A note is begun before the run's first change. A run noted by its record
// keeps in its note, before each item it applies, the record as it would stand
// if the process stopped in that item: the items before it as they ended, the
// item itself as failed (it may have changed), the rest not reached. A batch of
// files (thousands of them, where a record per item would cost the whole
// record each time) notes its files once and each file as it is removed. Both
// note the final record before it is saved, and the note goes once it is.
//
// A note left by a killed process is recorded at the next start: its final
// record when it got that far, else its last record, else (a batch of files)
// a record built from the files the note and the deletion journal's recovery
// show gone, and the file it was killed in when that is no longer on disk (not
// reached when it is still there), the files after it as not reached, every
// other file of the batch as not deleted. A run recorded from anything
// but its final record is interrupted; the items it was stopped in are
// checked once against their sources by the area's judge, as the file it was
// killed in is checked against the disk.
//
// A note is a stored file like any other: read within bounds (its size, the
// depth of every line), and one that does not read as a note is logged and
// set aside, never read again, while the start goes on.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/history/history_store.h"
#include "core/history/operation_record.h"
#include "core/history/record_builders.h"
#include "core/shared/error/core_error.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/operations/operation_notes.h"
#include "platform/host/clock.h"

namespace quillmere::core::operations {

inline constexpr std::string_view kOperationNotesFolderName = "operation-notes";
// What an unreadable note is renamed to end with: kept for whoever looks into it, never read again.
inline constexpr std::string_view kSetAsideNoteSuffix = ".unreadable";

// The notes folder in the program's data folder.
[[nodiscard]] std::filesystem::path operation_notes_folder(const std::filesystem::path& data_directory);

// What a batch of files notes once, before its first file goes.
struct NotedFiles {
  std::string record_id;
  history::FileCleanupKind kind = history::FileCleanupKind::large_files;
  std::uint64_t expected_bytes = 0;
  std::vector<std::string> requested;  // native paths, in selection order
};

// The form the note's header carries for a batch of files.
[[nodiscard]] std::string noted_files_text(const NotedFiles& files);

// The notes as files in `folder`, created owner-only when the first note is begun.
[[nodiscard]] std::shared_ptr<shared::operations::OperationNoteBook> file_note_book(std::filesystem::path folder);

// Hands `coordinator` the program's note book, in the notes folder of `data_directory`: how the
// start equips the program's coordinator, and how a test builds one like it.
void keep_program_notes(shared::operations::OperationCoordinator& coordinator,
                        const std::filesystem::path& data_directory);

// What a stopped run's note tells of the items the process stopped in.
// An entry the item in flight began to remove whole (a folder tree, in one step) and was not noted
// to have removed: what it held when the step began.
struct StoppedRemoval {
  std::string native_path;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  // The deletion journal's recovery finished its removal at this start (or found it done).
  bool finished_at_start = false;
};

struct StoppedItems {
  // The check noted for each such item: the area's JSON object, as text.
  std::vector<std::string> checks;
  // What the item in flight noted removed before the process stopped (an item that removes many
  // entries one by one notes each).
  std::uint64_t removed_count = 0;
  std::uint64_t released_bytes = 0;
  // The processes the item in flight noted it started, each in the area's own form (a JSON object,
  // as text).
  std::vector<std::string> processes;
  // What the item in flight began to remove whole and was not noted to have removed.
  std::vector<StoppedRemoval> removing;
};

// Settles the items a stopped run was in: given the record its note kept and what the note tells
// of those items, reads each item's source once and answers the record with every such item done,
// not reached or cut short, its figures in step. A check it cannot read, or a source it cannot
// read, leaves the item as the note has it.
using StoppedItemJudge = std::function<history::OperationRecord(history::OperationRecord record,
                                                                const StoppedItems& stopped)>;

// Where recovered records go.
struct NoteRecovery {
  std::function<std::expected<void, shared::error::CoreError>(history::OperationRecord)> save;
  // By the record's category: the areas whose items are checked against their sources.
  std::map<history::OperationCategory, StoppedItemJudge> judges;
};

// Saves a recovered record in `store` once: a record whose id is stored already is left alone (the
// run may have saved it before the crash kept its note); a deep-cleanup half is merged into its
// operation's record, which keeps each half once by itself.
[[nodiscard]] std::expected<void, shared::error::CoreError> save_recovered_record(history::HistoryStore& store,
                                                                                  history::OperationRecord record);

// Records every note in `folder` (see above), counting as deleted also the `deleted_targets` of
// the deletion journal's recovery, and removes each note once its record is saved (a note whose
// record cannot be saved stays for the next start; an unreadable one is logged and set aside).
// Runs at start, before any run can begin; a record built from a note's files ends at the wall time
// of `clock` (the program's), read once. Answers the number of records saved.
std::uint64_t recover_operation_notes(const std::filesystem::path& folder,
                                      const std::vector<std::filesystem::path>& deleted_targets,
                                      const NoteRecovery& recovery, const platform::host::Clock& clock);

}  // namespace quillmere::core::operations
