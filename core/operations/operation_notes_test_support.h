#pragma once

// A crash in the middle of a run, for tests: the note book notes the run as
// the program's does, then throws as the given item is about to be applied
// (or, for a batch of files, once it was applied but before the note says the
// file went), so that nothing after it runs (no item, no settle, no history)
// and the note is left exactly as a process killed at that moment leaves it.

#include <atomic>
#include <string_view>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/operations/operation_notes.h"
#include "base/log/log.h"

namespace quillmere::core::operations::testing {

// The program's note book, which also fails the test when a step the runner calls ahead of time
// logs: between a note's beginning and its first item only those steps run (the record as it would
// stand, the item in flight, the items not reached), and they must only describe. The runner calls
// them on the thread that runs the operation, so only that thread's lines are watched: runs side
// by side, and other tests' captures of the process's sink, are left alone.
class QuietAheadOfTimeNoteBook final : public shared::operations::OperationNoteBook {
 public:
  explicit QuietAheadOfTimeNoteBook(std::shared_ptr<shared::operations::OperationNoteBook> book)
      : book_(std::move(book)) {}

  std::unique_ptr<shared::operations::RunNote> begin(const shared::operations::NoteHeader& header) override {
    auto note = book_->begin(header);
    if (!note) return nullptr;
    return std::make_unique<Note>(std::move(note));
  }

 private:
  class Note final : public shared::operations::RunNote {
   public:
    explicit Note(std::unique_ptr<shared::operations::RunNote> note)
        : note_(std::move(note)),
          ahead_(std::make_unique<base::log::ThreadLineWatch>(
              [lines = lines_](base::log::Level, std::string_view target, std::string_view message) {
                lines->push_back("[" + std::string(target) + "] " + std::string(message));
              })) {}
    Note(const Note&) = delete;
    Note& operator=(const Note&) = delete;
    void before_item(std::size_t index, std::string_view record, std::string_view checks) override {
      settle_ahead();
      note_->before_item(index, record, checks);
    }
    void removed(std::string_view path, std::uint64_t bytes) override {
      settle_ahead();
      note_->removed(path, bytes);
    }
    void removing(std::string_view path, std::uint64_t files, std::uint64_t bytes) override {
      settle_ahead();
      note_->removing(path, files, bytes);
    }
    void started(std::string_view process) override {
      settle_ahead();
      note_->started(process);
    }
    void finished(std::string_view record) override {
      settle_ahead();
      note_->finished(record);
    }
    void close() override {
      settle_ahead();
      note_->close();
    }

   private:
    void settle_ahead() {
      if (!ahead_) return;
      ahead_.reset();
      for (const auto& line : *lines_) ADD_FAILURE() << "a step called ahead of time logged: " << line;
    }
    std::unique_ptr<shared::operations::RunNote> note_;
    std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<base::log::ThreadLineWatch> ahead_;
  };

  std::shared_ptr<shared::operations::OperationNoteBook> book_;
};

struct SimulatedCrash {};

enum class CrashPoint : std::uint8_t { before_item, before_noting_removed };

class CrashingNoteBook final : public shared::operations::OperationNoteBook {
 public:
  CrashingNoteBook(std::filesystem::path folder, std::size_t crash_item, CrashPoint point = CrashPoint::before_item)
      : book_(std::make_shared<QuietAheadOfTimeNoteBook>(file_note_book(std::move(folder)))),
        crash_item_(crash_item),
        point_(point) {}

  std::unique_ptr<shared::operations::RunNote> begin(const shared::operations::NoteHeader& header) override {
    auto note = book_->begin(header);
    if (!note) return nullptr;
    return std::make_unique<Note>(std::move(note), crash_item_, point_);
  }

 private:
  class Note final : public shared::operations::RunNote {
   public:
    Note(std::unique_ptr<shared::operations::RunNote> note, std::size_t crash_item, CrashPoint point)
        : note_(std::move(note)), crash_item_(crash_item), point_(point) {}
    void before_item(std::size_t index, std::string_view record, std::string_view checks) override {
      note_->before_item(index, record, checks);
      current_ = index;
      if (point_ == CrashPoint::before_item && index >= crash_item_) throw SimulatedCrash{};
    }
    void removed(std::string_view path, std::uint64_t bytes) override {
      if (point_ == CrashPoint::before_noting_removed && current_ >= crash_item_) throw SimulatedCrash{};
      note_->removed(path, bytes);
    }
    void removing(std::string_view path, std::uint64_t files, std::uint64_t bytes) override {
      note_->removing(path, files, bytes);
    }
    void started(std::string_view process) override { note_->started(process); }
    void finished(std::string_view record) override { note_->finished(record); }
    void close() override { note_->close(); }

   private:
    std::unique_ptr<shared::operations::RunNote> note_;
    std::size_t crash_item_;
    CrashPoint point_;
    std::size_t current_ = 0;
  };

  std::shared_ptr<shared::operations::OperationNoteBook> book_;
  std::size_t crash_item_;
  CrashPoint point_;
};

// A note's second line nested `depth` records deep.
inline std::string nested_note_line(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += R"({"record":)";
  text += "1";
  text.append(depth, '}');
  return text;
}

// Notes no run of the program writes, as files in `folder`: a record nested far deeper than any, a
// NUL byte in a record, and a note larger than any note (sparse: no disk spent on it). Answers
// their file names.
inline std::vector<std::string> write_foreign_notes(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const std::string header = R"({"operationId":9,"kind":"startup_change","startedAtMs":1})";
  std::ofstream(folder / "1-deep.jsonl", std::ios::binary) << header << "\n" << nested_note_line(100'000) << "\n";
  std::ofstream(folder / "2-nul.jsonl", std::ios::binary)
      << header << "\n" << std::string(R"({"item":0,"record":{"operationId":"a)") + '\0' + "\"}}\n";
  { std::ofstream(folder / "3-over-long.jsonl", std::ios::binary) << header << "\n"; }
  std::filesystem::resize_file(folder / "3-over-long.jsonl", 300ULL * 1024 * 1024);
  return {"1-deep.jsonl", "2-nul.jsonl", "3-over-long.jsonl"};
}

}  // namespace quillmere::core::operations::testing
