#include "core/operations/operation_notes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/filesystem/permanent_delete/deleter_for_tests.h"
#include "core/history/history_store.h"
#include "core/operations/area_services_for_tests.h"
#include "core/operations/operation_notes_test_support.h"
#include "core/operations/operation_runner.h"
#include "core/shared/storage_paths/storage_paths_for_tests.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::operations {
namespace {

namespace fs = std::filesystem;
using history::HistoryItemStatus;
using shared::error::CoreError;
using shared::operations::OperationKind;

// A run over named items, recorded one history item per item: applied ones as
// changed, failed ones as failed with their text, the others as not reached.
class OperationNotesTest : public ::testing::Test {
 protected:
  test_support::TempFolder folder_{"quillmere-notes"};
  fs::path notes_ = folder_.path() / "operation-notes";
  shared::operations::OperationCoordinator coordinator_{folder_.path() / "runtime",
                                                        platform::host::testing::ClockForTests{}.steady()};
  shared::storage_paths::StoragePaths storage_ = shared::storage_paths::storage_paths_below(folder_.path());
  platform::host::testing::ClockForTests clock_{platform::host::WallTime{std::chrono::milliseconds{1'700'000'000'000}}};
  // The next start's clock, later than every run's.
  platform::host::testing::ClockForTests recovered_at_{
      platform::host::WallTime{std::chrono::milliseconds{1'700'000'009'000}}};
  history::HistoryStore history_{history::application_history_options(storage_, clock_.clock())};
  AreaServices area_{coordinator_,
                     history_,
                     clock_.clock(),
                     storage_,
                     testing::own_processes_port(clock_.clock()),
                     filesystem::permanent_delete::testing::shared_deleter_for_tests()};
  std::vector<std::string> applied_;
  OperationSteps<std::string, std::string> steps_;
  RunOptions options_;

  // The records the history keeps, oldest first: the runs' and the recovery's.
  std::vector<history::OperationRecord> saved() {
    auto records = history_.list_records().value();
    return {records.rbegin(), records.rend()};
  }
  void forget_saved() { ASSERT_TRUE(history_.clear_records().has_value()); }

  void SetUp() override {
    steps_.kind = OperationKind::startup_change;
    steps_.log_target = "notes_test";
    // Every item of the call is applied, whatever the call holds.
    steps_.apply = [this](const ApplyCall<std::string>& call) {
      applied_.insert(applied_.end(), call.items.begin(), call.items.end());
      return std::vector<std::expected<std::string, ItemFailure>>(call.items.begin(), call.items.end());
    };
    steps_.history = [](const OperationFacts& facts, std::span<const std::string> items,
                        const OperationOutcome<std::string>& outcome) -> std::optional<history::OperationRecord> {
      std::vector<history::StartupHistoryItem> listed;
      for (std::size_t i = 0; i < items.size(); ++i) {
        history::StartupHistoryItem item{items[i], items[i]};
        item.status = HistoryItemStatus::unchanged;
        if (outcome.items[i] && outcome.items[i]->has_value()) item.status = HistoryItemStatus::changed;
        if (outcome.items[i] && !outcome.items[i]->has_value()) {
          item.status = HistoryItemStatus::failed;
          item.failure_reason = outcome.items[i]->error().text;
        }
        listed.push_back(std::move(item));
      }
      history::OperationRecord record;
      record.operation_id = "run-" + std::to_string(facts.started_at_ms);
      record.category = history::OperationCategory::startupManagement;
      record.started_at_ms = facts.started_at_ms;
      record.finished_at_ms = facts.finished_at_ms;
      record.selected_item_count = items.size();
      record.details = history::OperationDetails::startup({std::nullopt, std::move(listed)});
      return record;
    };
  }

  void crash_before(std::size_t item) {
    coordinator_.keep_notes_in(std::make_shared<testing::CrashingNoteBook>(notes_, item));
  }

  void run_until_crash(const std::vector<std::string>& items) {
    EXPECT_THROW((void)run_operation(steps_, std::span<const std::string>(items), area_, options_),
                 testing::SimulatedCrash);
    EXPECT_TRUE(saved().empty());
  }

  std::uint64_t recover(const std::vector<fs::path>& deleted_targets = {}) {
    NoteRecovery recovery;
    recovery.save = [this](history::OperationRecord record) { return history_.append_record(std::move(record)); };
    return recover_operation_notes(notes_, deleted_targets, recovery, recovered_at_.clock());
  }

  std::map<std::string, HistoryItemStatus> statuses() {
    std::map<std::string, HistoryItemStatus> found;
    const auto records = saved();
    if (records.size() != 1) return found;
    for (const auto& item : std::get<4>(records[0].details).items) found[item.item_id] = item.status;
    return found;
  }

  bool notes_empty() const { return !fs::exists(notes_) || fs::is_empty(notes_); }
};

using S = HistoryItemStatus;

// Killed as an item is about to be applied: the items before it as they
// ended, the item itself failed (it may have changed), the rest not reached;
// an item refused before the run keeps its refusal.
TEST_F(OperationNotesTest, ARunKilledMidwayIsRecordedAtTheNextStart) {
  struct Case {
    const char* what;
    bool batch;
    std::size_t crash_before;
    std::map<std::string, S> expected;
  };
  const std::vector<Case> cases{
      {"the first item", false, 0, {{"a", S::failed}, {"b", S::failed}, {"c", S::unchanged}, {"d", S::unchanged}}},
      {"the third item", false, 2, {{"a", S::changed}, {"b", S::failed}, {"c", S::failed}, {"d", S::unchanged}}},
      // One call changes every item not refused: each of them may have changed.
      {"a batch applied in one call",
       true,
       0,
       {{"a", S::failed}, {"b", S::failed}, {"c", S::failed}, {"d", S::failed}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    forget_saved();
    applied_.clear();
    steps_.preflight = [](const OperationFacts&, std::span<const std::string> items,
                          const std::stop_token&) -> std::expected<PreflightVerdicts, CoreError> {
      PreflightVerdicts verdicts(items.size());
      verdicts[1] = ItemFailure{"refused before the run", std::nullopt, false};
      return verdicts;
    };
    steps_.grouping = c.batch ? ApplyGrouping::all_at_once : ApplyGrouping::each_item;
    crash_before(c.crash_before);
    run_until_crash({"a", "b", "c", "d"});
    EXPECT_FALSE(notes_empty());

    EXPECT_EQ(recover(), 1U);
    ASSERT_EQ(saved().size(), 1U);
    EXPECT_EQ(statuses(), c.expected);
    EXPECT_EQ(saved()[0].outcome, history::OperationOutcome::interrupted);
    const auto items = std::get<4>(saved()[0].details).items;
    EXPECT_EQ(items[1].failure_reason, std::optional<std::string>("refused before the run"));
    if (!c.batch) {
      EXPECT_EQ(items[c.crash_before].failure_reason,
                std::optional<std::string>("the program stopped while this item was being changed"));
    }
    EXPECT_TRUE(notes_empty());
    // Recorded once: the next start finds nothing left.
    EXPECT_EQ(recover(), 0U);
  }
}

TEST_F(OperationNotesTest, ARunThatEndsLeavesNoNoteAndAHistoryThatFailsKeepsIt) {
  coordinator_.keep_notes_in(file_note_book(notes_));
  const std::vector<std::string> items{"a", "b"};
  ASSERT_TRUE(run_operation(steps_, std::span<const std::string>(items), area_, options_).has_value());
  ASSERT_EQ(saved().size(), 1U);
  EXPECT_TRUE(notes_empty());

  // The history could not be written: the next start writes the run's final record.
  forget_saved();
  history::HistoryStore unwritable(history::application_history_options({}, area_.time()));
  const AreaServices without_history(coordinator_, unwritable, area_.time(), storage_, area_.processes(),
                                     area_.deleter());
  test_support::LogCapture log;
  ASSERT_TRUE(run_operation(steps_, std::span<const std::string>(items), without_history, options_).has_value());
  EXPECT_FALSE(notes_empty());
  EXPECT_EQ(recover(), 1U);
  EXPECT_EQ(statuses(), (std::map<std::string, S>{{"a", S::changed}, {"b", S::changed}}));
  // The run ended: its own outcome, not an interrupted one.
  EXPECT_EQ(saved()[0].outcome, history::OperationOutcome::completed);
}

// Stopped in a batch applied in one call: the note keeps, with the record, the area's check of each
// item the call may have changed, and the area's judge settles them at the next start. Items never
// begun take the area's not-reached result.
TEST_F(OperationNotesTest, TheItemsARunWasStoppedInAreSettledByTheAreasJudge) {
  steps_.grouping = ApplyGrouping::all_at_once;
  steps_.in_flight_check = [](const std::string& item) { return "{\"check\":\"" + item + "\"}"; };
  crash_before(0);
  run_until_crash({"a", "b"});

  std::vector<std::string> checked;
  NoteRecovery recovery;
  recovery.save = [this](history::OperationRecord record) { return history_.append_record(std::move(record)); };
  // A judge of another area is not asked.
  recovery.judges[history::OperationCategory::systemOptimization] = [](history::OperationRecord, const StoppedItems&) {
    ADD_FAILURE() << "another area's judge was asked";
    return history::OperationRecord{};
  };
  recovery.judges[history::OperationCategory::startupManagement] = [&](history::OperationRecord record,
                                                                       const StoppedItems& stopped) {
    checked = stopped.checks;
    std::get<4>(record.details).items[0].status = S::changed;
    std::get<4>(record.details).items[1].status = S::notReached;
    return record;
  };
  EXPECT_EQ(recover_operation_notes(notes_, {}, recovery, recovered_at_.clock()), 1U);
  EXPECT_EQ(checked, (std::vector<std::string>{R"({"check":"a"})", R"({"check":"b"})"}));
  EXPECT_EQ(statuses(), (std::map<std::string, S>{{"a", S::changed}, {"b", S::notReached}}));
  EXPECT_EQ(saved()[0].outcome, history::OperationOutcome::interrupted);

  // One item at a time: only the item in flight is checked; those after it are not reached.
  forget_saved();
  steps_.grouping = ApplyGrouping::each_item;
  steps_.not_reached = [](const std::string& item) { return "not reached: " + item; };
  steps_.history = [](const OperationFacts& facts, std::span<const std::string> items,
                      const OperationOutcome<std::string>& outcome) {
    std::vector<history::StartupHistoryItem> listed;
    for (std::size_t i = 0; i < items.size(); ++i) {
      history::StartupHistoryItem item;
      item.item_id = items[i];
      const auto& ran = outcome.items[i];
      item.status = !ran                                      ? S::unchanged
                    : !ran->has_value()                       ? S::failed
                    : ran->value().starts_with("not reached") ? S::notReached
                                                              : S::changed;
      listed.push_back(std::move(item));
    }
    history::OperationRecord record;
    record.operation_id = "run-" + std::to_string(facts.started_at_ms);
    record.category = history::OperationCategory::startupManagement;
    record.started_at_ms = facts.started_at_ms;
    record.finished_at_ms = facts.finished_at_ms;
    record.selected_item_count = items.size();
    record.details = history::OperationDetails::startup({std::nullopt, std::move(listed)});
    return record;
  };
  crash_before(1);
  run_until_crash({"a", "b", "c"});
  recovery.judges.clear();
  EXPECT_EQ(recover_operation_notes(notes_, {}, recovery, recovered_at_.clock()), 1U);
  EXPECT_EQ(statuses(), (std::map<std::string, S>{{"a", S::changed}, {"b", S::failed}, {"c", S::notReached}}));
}

// A note is a stored file: one that does not read within the bounds every stored file is read
// with (nested beyond any record, a NUL byte, larger than any note) is logged and set aside, never
// read again, and the notes beside it are recorded all the same.
TEST_F(OperationNotesTest, ANoteThatDoesNotReadIsSetAsideAndTheRestAreRecorded) {
  crash_before(1);
  run_until_crash({"a", "b"});
  auto foreign = testing::write_foreign_notes(notes_);
  const std::string header = R"({"operationId":9,"kind":"startup_change","startedAtMs":1})";
  const std::map<std::string, std::string> more{
      {"4-deep-header.jsonl", testing::nested_note_line(100'000) + "\n"},
      {"5-nul-header.jsonl", std::string(R"({"operationId":9,"kind":"startup)") + '\0' +
                                 R"(","startedAtMs":1})"
                                 "\n"},
      {"6-not-an-object.jsonl", header + "\n[1,2]\n"},
  };
  for (const auto& [name, text] : more) {
    std::ofstream(notes_ / name, std::ios::binary) << text;
    foreign.push_back(name);
  }

  test_support::LogCapture log;
  EXPECT_EQ(recover(), 1U);
  EXPECT_EQ(statuses(), (std::map<std::string, S>{{"a", S::changed}, {"b", S::failed}}));
  EXPECT_EQ(log.events("operation_note_unreadable").size(), foreign.size());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(notes_)) left.push_back(entry.path().filename().string());
  std::ranges::sort(left);
  std::vector<std::string> aside;
  for (const auto& name : foreign) aside.push_back(name + ".unreadable");
  std::ranges::sort(aside);
  EXPECT_EQ(left, aside);
  // Set aside for good: the next start neither reads nor logs them again.
  test_support::LogCapture again;
  EXPECT_EQ(recover(), 0U);
  EXPECT_TRUE(again.events("operation_note_unreadable").empty());
}

// Two parts of one held operation, begun in the same millisecond, each keep a note of their own.
TEST_F(OperationNotesTest, PartsOfOneOperationKeepANoteEach) {
  auto held = coordinator_.begin_operation(OperationKind::startup_change);
  ASSERT_TRUE(held.has_value());
  crash_before(0);
  for (const std::uint64_t part : {1U, 2U}) {
    options_.part_of = PartOfOperation{held->operation_id(), part, {}};
    run_until_crash({"a"});
  }
  EXPECT_EQ(recover(), 2U);
  EXPECT_TRUE(notes_empty());
}

// A run that keeps no history notes an empty record: killed, it leaves nothing to save.
TEST_F(OperationNotesTest, ARunThatKeepsNoHistoryLeavesNothingToSave) {
  steps_.history = [](const OperationFacts&, std::span<const std::string>,
                      const OperationOutcome<std::string>&) -> std::optional<history::OperationRecord> {
    return std::nullopt;
  };
  crash_before(0);
  run_until_crash({"a"});
  EXPECT_FALSE(notes_empty());
  test_support::LogCapture log;
  EXPECT_EQ(recover(), 0U);
  EXPECT_TRUE(saved().empty());
  EXPECT_TRUE(notes_empty());
  const auto told = log.events("operation_note_without_record");
  ASSERT_EQ(told.size(), 1U);
  EXPECT_NE(told[0].find("operation_kind=startup_change"), std::string::npos) << told[0];
}

// A batch of files notes its files and each one removed; the journal's recovery
// may have finished the file the process was killed in.
TEST_F(OperationNotesTest, ABatchOfFilesKilledMidwayCountsWhatTheNoteAndTheJournalShowGone) {
  steps_.kind = OperationKind::permanent_delete;
  steps_.noted_files = [](const OperationFacts& facts, std::span<const std::string> items) {
    return NotedFiles{"files-" + std::to_string(facts.operation_id), history::FileCleanupKind::large_files, 4000,
                      std::vector<std::string>(items.begin(), items.end())};
  };
  steps_.removed_file = [](const std::string& item, const std::string&) -> std::optional<RemovedFile> {
    return RemovedFile{item, 1000};
  };
  crash_before(2);
  run_until_crash({"/f/a", "/f/b", "/f/c", "/f/d"});
  EXPECT_EQ(recover({"/f/c/"}), 1U);
  ASSERT_EQ(saved().size(), 1U);
  const auto record = saved()[0];
  EXPECT_EQ(record.category, history::OperationCategory::largeFileCleanup);
  EXPECT_EQ(record.started_at_ms, 1'700'000'000'000U);
  EXPECT_EQ(record.selected_item_count, 4U);
  EXPECT_EQ(record.released_bytes, std::optional<std::uint64_t>(2000));
  std::map<std::string, history::FileCleanupStatus> found;
  for (const auto& item : record.details.file_cleanup_details()->items) found[item.path] = item.status;
  using F = history::FileCleanupStatus;
  EXPECT_EQ(found, (std::map<std::string, F>{
                       {"/f/a", F::deleted}, {"/f/b", F::deleted}, {"/f/c", F::deleted}, {"/f/d", F::notReached}}));
  EXPECT_EQ(record.failed_item_count, 0U) << "a file never begun did not fail";
  EXPECT_TRUE(notes_empty());
}

// Only the file the batch was killed in is judged by the disk: gone, its
// deletion ended just before the kill; a file that failed earlier and is gone
// now was not deleted by the run, and one never begun is not reached.
TEST_F(OperationNotesTest, TheFileABatchWasKilledInCountsAsDeletedWhenTheDiskShowsItGone) {
  const auto files = folder_.path() / "files";
  fs::create_directories(files);
  for (const char* name : {"b", "c"}) std::ofstream(files / name) << "data";
  const std::vector<std::string> items{(files / "a").native(), (files / "b").native(), (files / "c").native()};
  steps_.kind = OperationKind::permanent_delete;
  steps_.noted_files = [](const OperationFacts& facts, std::span<const std::string> chosen) {
    return NotedFiles{"files-" + std::to_string(facts.operation_id), history::FileCleanupKind::duplicate_files, 12,
                      std::vector<std::string>(chosen.begin(), chosen.end())};
  };
  steps_.removed_file = [](const std::string& item, const std::string&) -> std::optional<RemovedFile> {
    return RemovedFile{item, 4};
  };
  steps_.apply = [](const ApplyCall<std::string>& call) -> std::expected<std::string, ItemFailure> {
    const auto& item = call.item();
    if (!fs::remove(item)) return std::unexpected(ItemFailure{"the file changed after scanning", std::nullopt, false});
    return item;
  };
  coordinator_.keep_notes_in(
      std::make_shared<testing::CrashingNoteBook>(notes_, 1, testing::CrashPoint::before_noting_removed));
  run_until_crash(items);
  ASSERT_FALSE(fs::exists(items[1]));

  EXPECT_EQ(recover(), 1U);
  ASSERT_EQ(saved().size(), 1U);
  std::map<std::string, history::FileCleanupStatus> found;
  const auto kept = saved()[0];
  for (const auto& item : kept.details.file_cleanup_details()->items) found[item.path] = item.status;
  using F = history::FileCleanupStatus;
  EXPECT_EQ(found,
            (std::map<std::string, F>{{items[0], F::failed}, {items[1], F::deleted}, {items[2], F::notReached}}));
  EXPECT_EQ(kept.failed_item_count, 1U);
}

// What a crash leaves beside the notes: a torn last line, a replacement never
// renamed (as this version and earlier ones name it), a note that is no note; and a record
// stored before the crash.
TEST_F(OperationNotesTest, TheRecoveryReadsWhatACrashLeavesAndRecordsOnce) {
  crash_before(1);
  run_until_crash({"a", "b"});
  const auto note = *fs::directory_iterator(notes_);
  { std::ofstream(note.path(), std::ios::app) << "{\"item\":1,\"rec"; }
  { std::ofstream(note.path().string() + ".next") << "half"; }
  { std::ofstream(note.path().string() + ".tmp-0a1B2c3D4e") << "half"; }
  { std::ofstream(notes_ / "0-0.jsonl") << "not a note\n"; }
  test_support::LogCapture log;
  EXPECT_EQ(recover(), 1U);
  EXPECT_EQ(statuses(), (std::map<std::string, S>{{"a", S::changed}, {"b", S::failed}}));
  EXPECT_EQ(log.events("operation_note_unreadable").size(), 1U);
  // Only the note that is no note is left, set aside.
  EXPECT_EQ((std::vector<fs::path>(fs::directory_iterator(notes_), fs::directory_iterator())),
            std::vector<fs::path>{notes_ / "0-0.jsonl.unreadable"});

  // Saved in a real store: a record already there is not added twice.
  history::HistoryStore store(
      history::application_history_options(shared::storage_paths::storage_paths_below(folder_.path() / "home"),
                                           area_.time()));
  ASSERT_TRUE(save_recovered_record(store, saved()[0]).has_value());
  ASSERT_TRUE(save_recovered_record(store, saved()[0]).has_value());
  EXPECT_EQ(store.list_records()->size(), 1U);
}

}  // namespace
}  // namespace quillmere::core::operations
