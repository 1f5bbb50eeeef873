#pragma once

// A crash in the middle of a run, for tests: the note book notes the run as
// the program's does, then throws as the given item is about to be applied,
// so that nothing after it runs (no item, no settle, no history) and the note
// is left exactly as a process killed at that moment leaves it.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <utility>

#include "core/operations/operation_notes.h"

namespace quillmere::core::operations::testing {

struct SimulatedCrash {};

class CrashingNoteBook final : public shared::operations::OperationNoteBook {
 public:
  CrashingNoteBook(std::filesystem::path folder, std::size_t crash_before_item)
      : book_(file_note_book(std::move(folder))), crash_before_item_(crash_before_item) {}

  std::unique_ptr<shared::operations::RunNote> begin(const shared::operations::NoteHeader& header) override {
    auto note = book_->begin(header);
    if (!note) return nullptr;
    return std::make_unique<Note>(std::move(note), crash_before_item_);
  }

 private:
  class Note final : public shared::operations::RunNote {
   public:
    Note(std::unique_ptr<shared::operations::RunNote> note, std::size_t crash_before_item)
        : note_(std::move(note)), crash_before_item_(crash_before_item) {}
    void before_item(std::size_t index, std::string_view record) override {
      note_->before_item(index, record);
      if (index >= crash_before_item_) throw SimulatedCrash{};
    }
    void removed(std::string_view path, std::uint64_t bytes) override { note_->removed(path, bytes); }
    void finished(std::string_view record) override { note_->finished(record); }
    void close() override { note_->close(); }

   private:
    std::unique_ptr<shared::operations::RunNote> note_;
    std::size_t crash_before_item_;
  };

  std::shared_ptr<shared::operations::OperationNoteBook> book_;
  std::size_t crash_before_item_;
};

}  // namespace quillmere::core::operations::testing
