#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/filesystem/permanent_delete/deletion_targets.h"
#include "core/filesystem/permanent_delete/deletion_test_support.h"
#include "core/filesystem/permanent_delete/permanent_delete.h"
#include "core/filesystem/permanent_delete/stranded_deletions.h"
#include "core/filesystem/storage_traversal.h"
#include "core/shared/log/logger.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::filesystem::permanent_delete {
namespace {

namespace fs = std::filesystem;
namespace log = shared::log;
using testing::FaultInjectingFileSystem;
using testing::snapshot_tree;
using testing::staging_folders_in;
using testing::Step;
using testing::TreeSnapshot;
using testing::write_file;

// Deletions run in a forked child that is killed (SIGKILL) at a chosen step,
// so that the disk and the journal hold exactly what a crash leaves; the
// recovery then runs as the next start would.
class CrashedDeletion : public ::testing::Test {
 protected:
  void SetUp() override {
    base = folder.path() / "base";
    write_file(base / "keep" / "a.txt", "keep a");
    write_file(base / "victim" / "f1", "one");
    write_file(base / "victim" / "f2", "twotwo");
    write_file(base / "victim" / "sub" / "f3", "three");
    write_file(base / "victim" / "sub" / "f4", "four");
    fs::create_directories(base / "victim" / "empty");
    victim = base / "victim";
    journal = folder.path() / "data" / std::string(kStrandedDeletionsFileName);
    noting = std::make_shared<FileDeletionJournal>(journal);
  }

  // Runs `deletion` in a child killed by `faults` at the step where `kill_at`
  // answers true; the test fails unless the child died of that signal.
  void delete_in_killed_child(const std::function<bool(Step, const fs::path&, const fs::path&)>& kill_at,
                              const std::function<void(FaultInjectingFileSystem&)>& deletion) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FaultInjectingFileSystem faults;
      faults.hook = [&](Step step, const fs::path& path, const fs::path& to) -> std::optional<int> {
        if (kill_at(step, path, to)) ::raise(SIGKILL);
        return std::nullopt;
      };
      deletion(faults);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed: " << status;
  }

  void delete_whole(FaultInjectingFileSystem& faults, const fs::path& item) const {
    const Deleter deleter(faults, noting, {});
    auto target = inspect_permanent_delete_target(item, deleter);
    if (!target) return;
    (void)permanently_delete_item(std::move(*target), 18, 4, deleter);
  }
  void delete_contents(FaultInjectingFileSystem& faults, const fs::path& item) const {
    const Deleter deleter(faults, noting, {});
    auto target = inspect_permanent_delete_target(item, deleter);
    if (!target) return;
    (void)permanently_delete_directory_contents(std::move(*target), {}, deleter);
  }

  // A run that ends with its item left in staging (a removal and the rename
  // back both fail): its entry is one the next start puts back.
  void leave_in_staging(const fs::path& item) const {
    FaultInjectingFileSystem faults;
    faults.hook = [](Step step, const fs::path& path, const fs::path& to) -> std::optional<int> {
      if (step == Step::remove && path.filename() == "f3") return EACCES;
      if (step == Step::rename && path.filename() == "target" && to.filename() == "victim") return EIO;
      return std::nullopt;
    };
    const Deleter deleter(faults, noting, {});
    auto target = inspect_permanent_delete_target(item, deleter);
    ASSERT_TRUE(target);
    ASSERT_FALSE(permanently_delete_directory_tree(std::move(*target), 0, 0, {}, deleter));
  }

  std::string log_text() const { return logged.text(); }

  test_support::LogCapture logged{log::Level::Info};
  // The program's clock, standing still: what the recovery sets aside is named after it.
  platform::host::testing::ClockForTests clock;
  test_support::TempFolder folder;
  fs::path base;
  fs::path victim;
  fs::path journal;
  std::shared_ptr<DeletionJournal> noting;  // what each deletion notes its run in
};

TEST_F(CrashedDeletion, TheIntentIsOnDiskBeforeTheItemMoves) {
  const TreeSnapshot before = snapshot_tree(base);
  // Killed at the rename that would stage the item: right after the journal write.
  delete_in_killed_child(
      [](Step step, const fs::path&, const fs::path& to) { return step == Step::rename && to.filename() == "target"; },
      [&](FaultInjectingFileSystem& faults) { delete_whole(faults, victim); });

  auto noted = read_deletion_journal(journal);
  ASSERT_TRUE(noted) << noted.error();
  ASSERT_EQ(noted->size(), 1U);
  const JournalEntry& entry = noted->front();
  EXPECT_EQ(entry.action, JournalAction::finish);
  EXPECT_EQ(entry.run.mode, DeletionMode::whole_tree);
  EXPECT_EQ(entry.run.target, victim);
  EXPECT_EQ(entry.run.staged, entry.run.staging / "target");
  EXPECT_EQ(entry.run.staging.parent_path(), base);
  EXPECT_TRUE(is_deletion_staging_name(entry.run.staging.filename().string()));
  struct stat st {};
  ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
  EXPECT_EQ(entry.run.identity, (FileIdentity{st.st_dev, st.st_ino}));
  // The staging folder is made, and noted by its identity, before the item moves into it.
  ASSERT_EQ(::lstat(entry.run.staging.c_str(), &st), 0);
  EXPECT_EQ(entry.run.staging_identity, (FileIdentity{st.st_dev, st.st_ino}));

  // Nothing was moved: the next start only clears the empty staging folder and the entry.
  const auto summary = recover_deletion_journal(journal, clock.clock(), host_deletion_file_system());
  EXPECT_EQ(summary.closed, 1U);
  EXPECT_EQ(snapshot_tree(base), before);
  EXPECT_FALSE(fs::exists(journal));
}

struct CrashRow {
  std::string name;
  bool contents = false;  // a contents run instead of a whole-item one
  // What happens between the crash and the next start.
  std::function<void(const fs::path& staged, const fs::path& victim)> meanwhile;
  std::uint64_t finished, restored, remaining;
  // The victim's tree afterwards; nullopt: the path holds nothing.
  std::optional<TreeSnapshot> victim_after;
  bool staging_left;
};
void PrintTo(const CrashRow& row, std::ostream* out) { *out << row.name; }

// Replaces the staged folder with another folder of the same name.
void swap_staged(const fs::path& staged, const fs::path&) {
  fs::rename(staged, staged.parent_path().parent_path() / "moved-away");
  write_file(staged / "other", "not the inspected folder");
}

class CrashRecovery : public CrashedDeletion, public ::testing::WithParamInterface<CrashRow> {};

TEST_P(CrashRecovery, TheNextStartFinishesOrPutsBack) {
  const CrashRow& row = GetParam();
  const TreeSnapshot keep_before = snapshot_tree(base / "keep");
  // Killed mid-deletion: one file is gone, the rest waits in the staging folder.
  int removals = 0;
  delete_in_killed_child(
      [&](Step step, const fs::path&, const fs::path&) { return step == Step::remove && ++removals == 2; },
      [&](FaultInjectingFileSystem& faults) {
        row.contents ? delete_contents(faults, victim) : delete_whole(faults, victim);
      });
  ASSERT_FALSE(fs::exists(victim));
  ASSERT_EQ(staging_folders_in(base).size(), 1U);
  const fs::path staging = base / staging_folders_in(base).front();
  const fs::path staged = staging / "target";
  ASSERT_TRUE(fs::is_directory(staged));
  if (row.meanwhile) row.meanwhile(staged, victim);

  const auto summary = recover_deletion_journal(journal, clock.clock(), host_deletion_file_system());
  fs::remove_all(base / "moved-away");
  EXPECT_EQ(summary.finished, row.finished);
  EXPECT_EQ(summary.restored, row.restored);
  EXPECT_EQ(summary.remaining, row.remaining);
  if (row.victim_after) {
    EXPECT_EQ(snapshot_tree(victim), *row.victim_after);
  } else {
    EXPECT_FALSE(fs::exists(fs::symlink_status(victim)));
  }
  EXPECT_EQ(fs::exists(staging), row.staging_left);
  EXPECT_EQ(snapshot_tree(base / "keep"), keep_before);
  auto noted = read_deletion_journal(journal);
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->size(), row.remaining);
  if (row.remaining > 0) {
    EXPECT_NE(log_text().find("permanent_delete_stranded_item_restore_failed target="), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CrashRecovery,
    ::testing::Values(CrashRow{"same_object_is_finished", false, nullptr, 1, 0, 0, std::nullopt, false},
                      CrashRow{"same_object_is_finished_even_when_its_path_is_taken", false,
                               [](const fs::path&, const fs::path& victim) { write_file(victim / "new", "x"); }, 1, 0,
                               0, TreeSnapshot{{"new", "file:x"}}, false},
                      CrashRow{"a_contents_run_is_finished_and_its_empty_folder_comes_back", true, nullptr, 1, 0, 0,
                               TreeSnapshot{{"empty", "dir"}}, false},
                      CrashRow{"swapped_object_goes_back_when_the_path_is_free", false, swap_staged, 0, 1, 0,
                               TreeSnapshot{{"other", "file:not the inspected folder"}}, false},
                      CrashRow{"swapped_object_stays_and_is_logged_when_the_path_is_taken", false,
                               [](const fs::path& staged, const fs::path& victim) {
                                 swap_staged(staged, victim);
                                 write_file(victim / "squatter", "new");
                               },
                               0, 0, 1, TreeSnapshot{{"squatter", "file:new"}}, true}),
    [](const auto& info) { return info.param.name; });

// A link's run cut short is settled at the next start as any other: killed before the link moved,
// the link stays and the run is closed; killed once it was staged, the link's removal is finished,
// unless what is staged is no longer that link, which goes back to its path. What the link points
// to is never touched.
TEST_F(CrashedDeletion, ALinkRunCutShortIsFinishedOrPutBackAtTheNextStart) {
  struct Row {
    std::string name;
    Step kill_at;  // the rename that stages the link, or the removal of the staged link
    std::function<void(const fs::path& staged)> meanwhile;
    std::uint64_t finished, restored, closed;
    std::string at_path;  // what the link's path holds afterwards; empty: nothing
  };
  const fs::path link = base / "shortcut";
  const std::vector<Row> rows{
      {"not reached", Step::rename, nullptr, 0, 0, 1, "link:" + (base / "keep" / "a.txt").string()},
      {"cut short", Step::remove, nullptr, 1, 0, 0, ""},
      {"cut short and swapped for another link", Step::remove,
       [&](const fs::path& staged) {
         // Made before the staged link goes, so that it cannot take over its inode number.
         fs::create_symlink(victim, staged.parent_path() / "other");
         fs::rename(staged.parent_path() / "other", staged);
       },
       0, 1, 0, "link:" + victim.string()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::create_symlink(base / "keep" / "a.txt", link);
    const TreeSnapshot keep_before = snapshot_tree(base / "keep");
    const TreeSnapshot victim_before = snapshot_tree(victim);
    delete_in_killed_child(
        [&](Step step, const fs::path& path, const fs::path& to) {
          return step == row.kill_at && (step == Step::rename ? to.filename() : path.filename()) == "target";
        },
        [&](FaultInjectingFileSystem& faults) {
          const Deleter deleter(faults, noting, {});
          auto target = inspect_permanent_delete_link(EntryRef{nullptr, link.native()}, deleter);
          if (target) (void)permanently_delete_link(std::move(*target), deleter);
        });
    auto noted = read_deletion_journal(journal);
    ASSERT_TRUE(noted && noted->size() == 1U);
    EXPECT_EQ(noted->front().run.mode, DeletionMode::link);
    ASSERT_EQ(staging_folders_in(base).size(), 1U);
    if (row.meanwhile) row.meanwhile(base / staging_folders_in(base).front() / "target");

    const auto summary = recover_deletion_journal(journal, clock.clock(), host_deletion_file_system());
    EXPECT_EQ(summary.finished, row.finished);
    EXPECT_EQ(summary.restored, row.restored);
    EXPECT_EQ(summary.closed, row.closed);
    EXPECT_EQ(summary.deleted_targets, row.finished > 0 ? std::vector<fs::path>{link} : std::vector<fs::path>{});
    const TreeSnapshot after = snapshot_tree(base);
    const auto at_path = after.find("shortcut");
    EXPECT_EQ(at_path == after.end() ? std::string() : at_path->second, row.at_path);
    EXPECT_EQ(snapshot_tree(base / "keep"), keep_before);
    EXPECT_EQ(snapshot_tree(victim), victim_before);
    EXPECT_TRUE(staging_folders_in(base).empty());
    EXPECT_FALSE(fs::exists(journal));
    fs::remove(link);
  }
}

// What is planted, between the crash and the next start, where the run's
// staging folder stood; answers the folders that must come out untouched.
struct Planted {
  fs::path root;     // the test's own folder, outside everything the run named
  fs::path base;     // the folder the item lay in
  fs::path staging;  // the run's staging folder
  fs::path journal;
};
struct PlantRow {
  std::string name;
  JournalAction action;
  std::function<std::vector<fs::path>(const Planted&)> plant;
  std::string reason;  // why the log says the entry was set aside
};
void PrintTo(const PlantRow& row, std::ostream* out) { *out << row.name; }

// A folder of the user's own outside the run, holding "target" (or what is
// named) as the link would present it.
fs::path outside_folder(const Planted& at, const fs::path& inside) {
  const fs::path outside = at.root / "Projects";
  write_file(outside / inside / "work.txt", "the user's own work");
  return outside;
}

std::vector<fs::path> link_at_staging(const Planted& at) {
  fs::rename(at.staging, at.root / "moved-staging");
  const fs::path outside = outside_folder(at, "target");
  fs::create_directory_symlink(outside, at.staging);
  return {outside, at.root / "moved-staging"};
}

std::vector<fs::path> link_above_staging(const Planted& at) {
  fs::rename(at.base, at.root / "moved-base");
  const fs::path outside = outside_folder(at, at.staging.filename() / "target");
  fs::create_directory_symlink(outside, at.base);
  return {outside, at.root / "moved-base"};
}

std::vector<fs::path> staging_of_another_user(const Planted& at) {
  EXPECT_EQ(::lchown(at.staging.c_str(), 65534, 65534), 0);
  return {at.staging};
}

// The run's entry as a run killed before its staging folder was noted (or an
// older version) wrote it: without the folder's identity.
std::vector<fs::path> entry_without_staging_identity(const Planted& at) {
  std::ifstream input(at.journal);
  nlohmann::json document = nlohmann::json::parse(input);
  nlohmann::json& entry = document.at("items").back();
  EXPECT_TRUE(entry.contains("stagingDevice") && entry.contains("stagingInode")) << entry;
  entry.erase("stagingDevice");
  entry.erase("stagingInode");
  std::ofstream(at.journal, std::ios::trunc) << document.dump();
  return {at.staging};
}

class PlantedStaging : public CrashedDeletion, public ::testing::WithParamInterface<PlantRow> {};

// The next start acts only inside the staging folder the run made: anything
// planted there or above it is never finished into nor moved out of, its
// entry is set aside and logged, and the other runs are settled as ever.
TEST_P(PlantedStaging, IsSetAsideUnread) {
  const PlantRow& row = GetParam();
  // A second run, elsewhere, killed the same way: the start goes on to finish it.
  const fs::path other = folder.path() / "other" / "second";
  write_file(other / "f", "other");
  int removals = 0;
  delete_in_killed_child(
      [&](Step step, const fs::path&, const fs::path&) { return step == Step::remove && ++removals == 1; },
      [&](FaultInjectingFileSystem& faults) { delete_whole(faults, other); });
  removals = 0;
  if (row.action == JournalAction::finish) {
    delete_in_killed_child(
        [&](Step step, const fs::path&, const fs::path&) { return step == Step::remove && ++removals == 2; },
        [&](FaultInjectingFileSystem& faults) { delete_whole(faults, victim); });
  } else {
    leave_in_staging(victim);
  }
  ASSERT_EQ(staging_folders_in(base).size(), 1U);
  auto noted = read_deletion_journal(journal);
  ASSERT_TRUE(noted && noted->size() == 2U);
  ASSERT_EQ(noted->back().action, row.action);

  const Planted at{folder.path(), base, base / staging_folders_in(base).front(), journal};
  std::vector<std::pair<fs::path, TreeSnapshot>> watched;
  for (const fs::path& path : row.plant(at)) watched.emplace_back(path, snapshot_tree(path));

  const auto summary = recover_deletion_journal(journal, clock.clock(), host_deletion_file_system());
  EXPECT_EQ(summary.set_aside, 1U);
  EXPECT_EQ(summary.restored, 0U);
  EXPECT_EQ(summary.remaining, 0U);
  EXPECT_EQ(summary.finished, 1U);  // the other run only
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(summary.deleted_targets, std::vector<fs::path>{other});
  for (const auto& [path, before] : watched) EXPECT_EQ(snapshot_tree(path), before) << path;
  EXPECT_FALSE(fs::exists(fs::symlink_status(victim))) << "nothing is moved to the item's path";
  EXPECT_NE(log_text().find("permanent_delete_journal_entry_refused target=" + victim.string()), std::string::npos)
      << log_text();
  EXPECT_NE(log_text().find("reason=" + row.reason), std::string::npos) << log_text();
  // The entry left the journal; the journal as it was is kept beside it.
  EXPECT_FALSE(fs::exists(journal));
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(journal.parent_path())) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_TRUE(kept.front().filename().string().starts_with("stranded-deletions.refused-")) << kept.front();
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlantedStaging,
    ::testing::Values(PlantRow{"link_at_the_staging_folder_of_a_run_in_progress", JournalAction::finish,
                               link_at_staging, "the staging folder is a link or no folder"},
                      PlantRow{"link_at_the_staging_folder_of_an_item_to_put_back", JournalAction::restore,
                               link_at_staging, "the staging folder is a link or no folder"},
                      PlantRow{"link_above_the_staging_folder_of_a_run_in_progress", JournalAction::finish,
                               link_above_staging, "a folder above the staging folder is a link or no folder"},
                      PlantRow{"link_above_the_staging_folder_of_an_item_to_put_back", JournalAction::restore,
                               link_above_staging, "a folder above the staging folder is a link or no folder"},
                      PlantRow{"staging_folder_of_another_user", JournalAction::finish, staging_of_another_user,
                               "the staging folder belongs to another user"},
                      PlantRow{"entry_that_notes_no_staging_folder_identity", JournalAction::finish,
                               entry_without_staging_identity, "the entry notes no staging folder identity"}),
    [](const auto& info) { return info.param.name; });

// A run that cannot be noted is refused before its first change: whether the journal's file cannot
// be written, or the journal has no file yet (before the start names it), the tree and the file
// are left as they were, with no staging folder beside them.
TEST_F(CrashedDeletion, AJournalThatCannotNoteTheRunKeepsTheItemInPlace) {
  struct Row {
    std::string name;
    std::function<std::shared_ptr<DeletionJournal>()> journal;
    std::string reason;
  };
  const std::vector<Row> rows{
      {"file that is a folder",
       [&] {
         fs::create_directories(journal);  // a folder where the file should be
         return noting;
       },
       ""},
      {"journal without a file", [] -> std::shared_ptr<DeletionJournal> { return std::make_shared<FileDeletionJournal>(); },
       "has no file yet"},
  };
  // A link beside them, and what it points to, stay too.
  const fs::path link = base / "shortcut";
  fs::create_symlink(base / "keep" / "a.txt", link);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const TreeSnapshot before = snapshot_tree(base);
    const Deleter deleter(host_deletion_file_system(), row.journal(), {});
    for (const auto& item : {victim, base / "keep" / "a.txt", link}) {
      const bool is_link = item == link;
      auto target = is_link ? inspect_permanent_delete_link(EntryRef{nullptr, item.native()}, deleter)
                            : inspect_permanent_delete_target(item, deleter);
      ASSERT_TRUE(target);
      auto result = is_link ? permanently_delete_link(std::move(*target), deleter)
                            : permanently_delete_item(std::move(*target), 0, 0, deleter);
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().message.starts_with("failed to record the deletion before moving the item: "))
          << result.error().message;
      EXPECT_NE(result.error().message.find(row.reason), std::string::npos) << result.error().message;
      EXPECT_FALSE(result.error().may_have_changed);
    }
    EXPECT_EQ(snapshot_tree(base), before);
    EXPECT_TRUE(staging_folders_in(base).empty());
    fs::remove(journal);  // the empty folder the first row put there
  }
}

TEST_F(CrashedDeletion, AnyNameRoundTripsThroughTheJournal) {
  PendingDeletion run{base / "100%\xff\xfe name\xe2\x82",
                      base / ".quillmere-delete-1-2",
                      base / ".quillmere-delete-1-2" / "target",
                      FileIdentity{7, 9},
                      DeletionMode::contents,
                      std::nullopt};
  FileDeletionJournal file(journal);
  ASSERT_TRUE(file.begin(run));
  run.staging_identity = FileIdentity{7, 11};
  ASSERT_TRUE(file.made_staging(run));
  auto noted = read_deletion_journal(journal);
  ASSERT_TRUE(noted) << noted.error();
  ASSERT_EQ(noted->size(), 1U);
  EXPECT_EQ(noted->front().run.target.native(), run.target.native());
  EXPECT_EQ(noted->front().run.mode, DeletionMode::contents);
  EXPECT_EQ(noted->front().run.identity, run.identity);
  EXPECT_EQ(noted->front().run.staging_identity, run.staging_identity);

  // A journal of the version before reads as ever, its entries without a staging folder identity.
  std::ifstream input(journal);
  nlohmann::json document = nlohmann::json::parse(input);
  document["schemaVersion"] = 2;
  std::ofstream(journal, std::ios::trunc) << document.dump();
  noted = read_deletion_journal(journal);
  ASSERT_TRUE(noted) << noted.error();
  ASSERT_EQ(noted->size(), 1U);
  EXPECT_EQ(noted->front().run.target.native(), run.target.native());
  EXPECT_EQ(noted->front().run.staging_identity, std::nullopt);
  file.end(run, false);
  EXPECT_FALSE(fs::exists(journal));
}

// What no run of the engine writes at the journal's name is set aside unread: a pipe (which a
// read would wait on for ever) and a file far larger than any journal.
TEST_F(CrashedDeletion, AJournalThatIsNoPlainFileOrTooLargeIsSetAsideUnread) {
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"not a plain file", [&] { ASSERT_EQ(::mkfifo(journal.c_str(), 0600), 0); }},
      {"larger than 16777216 bytes", [&] { write_file(journal, std::string(16U * 1024 * 1024 + 1, ' ')); }},
  };
  for (const auto& [error, plant] : cases) {
    fs::create_directories(journal.parent_path());
    plant();
    const auto summary = recover_deletion_journal(journal, clock.clock(), host_deletion_file_system());
    EXPECT_EQ(summary.finished + summary.restored + summary.remaining + summary.closed, 0U) << error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(journal))) << error;
    EXPECT_NE(log_text().find("permanent_delete_journal_unreadable"), std::string::npos) << error;
    EXPECT_NE(log_text().find(error), std::string::npos) << log_text();
    fs::remove_all(journal.parent_path());
  }
  EXPECT_TRUE(fs::exists(victim));
}

// The clock the recovery names what it sets aside after stands still here (as two starts within one
// millisecond would): every journal and copy set aside keeps a name of its own, none replaces
// another or a file already standing at its name, and each still reads as what it was.
TEST_F(CrashedDeletion, WhatIsSetAsideAtOneInstantIsAllKept) {
  const fs::path data = journal.parent_path();
  const std::string stamp = std::to_string(clock.clock().unix_ms());
  fs::create_directories(data);
  write_file(data / ("stranded-deletions.invalid-" + stamp + "-3.json"), "not the program's");
  for (const std::string_view text : {"first unreadable", "second unreadable", "third unreadable"}) {
    write_file(journal, text);
    (void)recover_deletion_journal(journal, clock.clock(), host_deletion_file_system());
  }
  // Entries the engine could not have written: each start sets its entry aside with the journal as it was.
  std::vector<fs::path> forged_targets;
  for (const std::string_view name : {"one", "two"}) {
    const PendingDeletion forged{base / name, folder.path() / "elsewhere" / ".quillmere-delete-1-1",
                                 folder.path() / "elsewhere" / ".quillmere-delete-1-1" / "target",
                                 FileIdentity{1, 2}, DeletionMode::whole_tree, std::nullopt};
    ASSERT_TRUE(FileDeletionJournal(journal).begin(forged));
    EXPECT_EQ(recover_deletion_journal(journal, clock.clock(), host_deletion_file_system()).set_aside, 1U) << name;
    forged_targets.push_back(forged.target);
  }

  std::map<std::string, std::string> kept;
  for (const auto& entry : fs::directory_iterator(data)) {
    std::ifstream input(entry.path());
    kept[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(input), {});
  }
  const std::string invalid = "stranded-deletions.invalid-" + stamp;
  const std::string refused = "stranded-deletions.refused-" + stamp;
  EXPECT_EQ(kept.size(), 6U);
  EXPECT_EQ(kept[invalid + ".json"], "first unreadable");
  EXPECT_EQ(kept[invalid + "-2.json"], "second unreadable");
  EXPECT_EQ(kept[invalid + "-3.json"], "not the program's");
  EXPECT_EQ(kept[invalid + "-4.json"], "third unreadable");
  for (std::size_t i = 0; i < forged_targets.size(); ++i) {
    const fs::path copy = data / (refused + (i == 0 ? ".json" : "-2.json"));
    auto entries = read_deletion_journal(copy);
    ASSERT_TRUE(entries) << copy << ": " << entries.error();
    ASSERT_EQ(entries->size(), 1U) << copy;
    EXPECT_EQ(entries->front().run.target, forged_targets[i]) << copy;
  }
  EXPECT_NE(log_text().find("moved_to=" + (data / (invalid + "-4.json")).string()), std::string::npos) << log_text();
  EXPECT_NE(log_text().find("kept_in=" + (data / (refused + "-2.json")).string()), std::string::npos) << log_text();
}

TEST_F(CrashedDeletion, EveryStagingFolderNameIsOneTheAnalysisLeavesOut) {
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(is_deletion_staging_name(next_staging_directory_name()));
}

// Killed right after the journal entry was written: the staging folder is
// made only after its entry, so nothing of the run outlives the next start.
TEST_F(CrashedDeletion, AKillRightAfterTheJournalEntryLeavesNothingBehind) {
  class KilledAfterNoting final : public DeletionJournal {
   public:
    explicit KilledAfterNoting(fs::path file) : file_(std::move(file)) {}
    std::expected<void, std::string> begin(const PendingDeletion& run) override {
      auto noted = file_.begin(run);
      ::raise(SIGKILL);
      return noted;
    }
    void end(const PendingDeletion& run, bool left) override { file_.end(run, left); }

   private:
    FileDeletionJournal file_;
  };
  const TreeSnapshot before = snapshot_tree(base);
  delete_in_killed_child([](Step, const fs::path&, const fs::path&) { return false; },
                         [&](FaultInjectingFileSystem& faults) {
                           noting = std::make_shared<KilledAfterNoting>(journal);
                           delete_whole(faults, victim);
                         });
  EXPECT_TRUE(staging_folders_in(base).empty());
  const auto summary = recover_deletion_journal(journal, clock.clock(), host_deletion_file_system());
  EXPECT_EQ(summary.closed, 1U);
  EXPECT_TRUE(summary.deleted_targets.empty());
  EXPECT_EQ(snapshot_tree(base), before);
  EXPECT_FALSE(fs::exists(journal));
}

}  // namespace
}  // namespace quillmere::core::filesystem::permanent_delete
