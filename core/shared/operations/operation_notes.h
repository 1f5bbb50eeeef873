#pragma once

// Where a run that changes something notes itself before its first change, so
// that a process killed mid-run still leaves the run's history record: the
// next start reads what the note holds and records it. The runner writes the
// notes (core/operations/operation_notes.h holds their form and the recovery);
// the coordinator, which every run passes through, hands out the program's
// note book.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/shared/operations/operation_kind.h"

namespace quillmere::core::shared::operations {

struct NoteHeader {
  std::uint64_t operation_id = 0;
  OperationKind kind{};
  std::uint64_t started_at_ms = 0;
  // A batch of files notes the files once (an object of the note's form);
  // empty for a run noted by its record.
  std::string files;
  // For a run that is one part of a longer operation: which part (0: the whole operation).
  std::uint64_t part = 0;
};

// The note of one run. A run noted by its record notes, before each item it
// applies, the record as it would stand if the process stopped in that item;
// a batch of files notes each file as it goes. Writing never fails the run: a
// note that cannot be written is logged.
class RunNote {
 public:
  virtual ~RunNote() = default;
  // Before item `index` is applied; `record` is empty for a batch of files. `checks`, a JSON array
  // or empty: what the next start needs to check the items the process may stop in against their
  // sources, one object per item, in the area's own form.
  virtual void before_item(std::size_t index, std::string_view record, std::string_view checks) = 0;
  // A file of the batch is gone; or, in a run noted by its record, an entry the item being applied
  // removed.
  virtual void removed(std::string_view native_path, std::uint64_t released_bytes) = 0;
  // In a run noted by its record: the item being applied is about to remove the entry at
  // `native_path` whole, in one step that tells nothing as it goes (a folder tree), holding `files`
  // files and `bytes` bytes. Noted `removed` once that step ended; otherwise the next start looks
  // at its place to learn how much of it went.
  virtual void removing(std::string_view native_path, std::uint64_t files, std::uint64_t bytes) = 0;
  // A process the item being applied started and waits on (`process`: a JSON object in the area's
  // own form), so that the next start can tell whether it outlived the program.
  virtual void started(std::string_view process) = 0;
  // The record the run is about to save.
  virtual void finished(std::string_view record) = 0;
  // The record was saved: the note goes.
  virtual void close() = 0;
};

class OperationNoteBook {
 public:
  virtual ~OperationNoteBook() = default;
  // Null when the note cannot be begun (logged): the run goes on unnoted.
  [[nodiscard]] virtual std::unique_ptr<RunNote> begin(const NoteHeader& header) = 0;
};

}  // namespace quillmere::core::shared::operations
