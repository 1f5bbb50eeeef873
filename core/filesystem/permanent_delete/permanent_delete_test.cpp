#include "core/filesystem/permanent_delete/permanent_delete.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>

#include "core/filesystem/permanent_delete/deleter_for_tests.h"
#include "core/filesystem/permanent_delete/deletion_targets.h"
#include "core/filesystem/permanent_delete/deletion_test_support.h"
#include "core/filesystem/permanent_delete/stranded_deletions.h"
#include "core/shared/log/logger.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::filesystem::permanent_delete {
namespace {

namespace fs = std::filesystem;
namespace log = shared::log;
using shared::error::CoreErrorReason;
using testing::FaultInjectingFileSystem;
using testing::snapshot_tree;
using testing::staging_folders_in;
using testing::Step;
using testing::TreeSnapshot;
using testing::write_file;

// A folder holding the item to delete ("victim") beside things that must stay.
class StagedDelete : public ::testing::Test {
 protected:
  void SetUp() override {
    base = folder.path() / "base";
    write_file(base / "keep" / "a.txt", "keep a");
    write_file(base / "sibling.txt", "sibling");
    write_file(base / "victim" / "f1", "one");
    write_file(base / "victim" / "f2", "twotwo");
    write_file(base / "victim" / "sub" / "f3", "three");
    fs::create_directories(base / "victim" / "empty");
    victim = base / "victim";
    before = snapshot_tree(base);
  }

  PermanentDeleteTarget inspect(const fs::path& path) {
    auto target = inspect_permanent_delete_target(path, deleter);
    EXPECT_TRUE(target) << target.error().message;
    return std::move(*target);
  }
  std::string log_text() const { return logged.text(); }
  // The tree without the victim: what must be untouched whatever happens to it.
  TreeSnapshot outside_victim(TreeSnapshot snapshot) {
    std::erase_if(snapshot, [](const auto& entry) { return entry.first.starts_with("victim"); });
    return snapshot;
  }

  test_support::LogCapture logged{log::Level::Info};
  test_support::TempFolder folder;
  fs::path base;
  fs::path victim;
  TreeSnapshot before;
  FaultInjectingFileSystem faults;
  testing::DeleterForTests deleter{faults};
};

TEST_F(StagedDelete, AFileGoesThroughAPrivateStagingFolderBesideIt) {
  std::vector<fs::path> created;
  fs::path staged_to;
  faults.hook = [&](Step step, const fs::path& path, const fs::path& destination) -> std::optional<int> {
    if (step == Step::create_directory) created.push_back(path);
    if (step == Step::rename) staged_to = destination;
    return std::nullopt;
  };
  auto outcome = permanently_delete_item(inspect(base / "sibling.txt"), 7, 1, deleter);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, (PermanentDeleteOutcome{7, 1, false}));

  ASSERT_EQ(created.size(), 1U);
  const std::string prefix = ".quillmere-delete-" + std::to_string(::getpid()) + "-";
  EXPECT_EQ(created[0].parent_path(), base);
  EXPECT_TRUE(created[0].filename().string().starts_with(prefix)) << created[0];
  EXPECT_EQ(staged_to, created[0] / "target");
  EXPECT_FALSE(fs::exists(base / "sibling.txt"));
  EXPECT_TRUE(staging_folders_in(base).empty());

  // Every further attempt of the process takes the next number.
  const auto number = [&](const std::string& name) { return std::stoull(name.substr(prefix.size())); };
  EXPECT_EQ(number(next_staging_directory_name()), number(created[0].filename().string()) + 1);
}

TEST_F(StagedDelete, EveryModeRemovesItsItemAndReportsItsAmounts) {
  auto whole = permanently_delete_item(inspect(victim), 14, 3, deleter);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(*whole, (PermanentDeleteOutcome{14, 3, false}));
  EXPECT_EQ(snapshot_tree(base), outside_victim(before));

  write_file(base / "tree" / "x", "12345");
  fs::create_directories(base / "tree" / "e");
  auto tree = permanently_delete_directory_tree(inspect(base / "tree"), 0, 0, {}, deleter);
  ASSERT_TRUE(tree) << tree.error().message;
  EXPECT_EQ(*tree, (PermanentDeleteOutcome{5, 1, true}));
  EXPECT_FALSE(fs::exists(base / "tree"));

  fs::create_directories(base / "hollow");
  auto empty = permanently_remove_empty_directory(inspect(base / "hollow"), deleter);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, PermanentDeleteOutcome{});
  EXPECT_FALSE(fs::exists(base / "hollow"));
  EXPECT_TRUE(staging_folders_in(base).empty());
}

// A link goes alone, by name inside its held folder or by its path, noted in the journal before it
// moves: whatever it points to (a file, a folder with its contents, nothing) is never followed.
TEST_F(StagedDelete, ALinkGoesAloneNotedInTheJournalAndWhatItPointsToStays) {
  const std::vector<std::pair<std::string, fs::path>> links{
      {"link-to-file", base / "keep" / "a.txt"}, {"link-to-folder", victim}, {"dangling", base / "nowhere"}};
  for (const auto& [name, points_to] : links) fs::create_symlink(points_to, base / name);
  const TreeSnapshot with_links = snapshot_tree(base);
  std::vector<DeletionMode> noted_before_the_move;
  faults.hook = [&](Step step, const fs::path&, const fs::path& to) -> std::optional<int> {
    if (step != Step::rename || to.filename() != "target") return std::nullopt;
    auto noted = read_deletion_journal(deleter.journal_file());
    if (noted && noted->size() == 1) noted_before_the_move.push_back(noted->front().run.mode);
    return std::nullopt;
  };
  auto held = open_folder_without_links(base, faults);
  ASSERT_TRUE(held);
  TreeSnapshot expected = with_links;
  for (const auto& [name, points_to] : links) {
    SCOPED_TRACE(name);
    const bool by_path = name == "dangling";
    auto target = inspect_permanent_delete_link(
        by_path ? EntryRef{nullptr, (base / name).native()} : EntryRef{held->get(), name, base.native()}, deleter);
    ASSERT_TRUE(target) << target.error().message;
    auto outcome = permanently_delete_link(std::move(*target), deleter);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, (PermanentDeleteOutcome{0, 0, true}));
    expected.erase(name);
    EXPECT_EQ(snapshot_tree(base), expected);
    EXPECT_FALSE(fs::exists(fs::symlink_status(deleter.journal_file())));
  }
  EXPECT_EQ(noted_before_the_move, std::vector<DeletionMode>(links.size(), DeletionMode::link));
  EXPECT_EQ(snapshot_tree(base), before);
  EXPECT_TRUE(staging_folders_in(base).empty());

  // Only a link is taken as one, and the link mode takes nothing else.
  auto file = inspect_permanent_delete_link(EntryRef{nullptr, (base / "sibling.txt").native()}, deleter);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "only a link can be removed as a link");
  EXPECT_FALSE(permanently_delete_link(inspect(base / "sibling.txt"), deleter));
  EXPECT_EQ(snapshot_tree(base), before);
}

// A link replaced after it was inspected, by a file or by another link, stays replaced: found before
// anything is noted, or (swapped once the run was noted) found staged and put back.
TEST_F(StagedDelete, ALinkReplacedBeforeItsRemovalIsRefusedAndTheReplacementStays) {
  const fs::path link = base / "link";
  struct Replacement {
    std::string what;
    std::function<void()> replace;
    std::string found;  // what the link's name holds afterwards
  };
  const std::vector<Replacement> replacements{
      {"file", [&] { write_file(link, "the user's new file"); }, "file:the user's new file"},
      {"another link", [&] { fs::create_symlink(base / "sibling.txt", link); },
       "link:" + (base / "sibling.txt").string()},
  };
  for (const bool once_noted : {false, true}) {
    for (const auto& [what, replace, found] : replacements) {
      SCOPED_TRACE(what + (once_noted ? ", once noted" : ", before the run"));
      fs::create_symlink(base / "keep" / "a.txt", link);
      auto target = inspect_permanent_delete_link(EntryRef{nullptr, link.native()}, deleter);
      ASSERT_TRUE(target) << target.error().message;
      const auto swap = [&] {
        fs::remove(link);
        replace();
      };
      bool noted = false;
      faults.hook = [&](Step step, const fs::path&, const fs::path&) -> std::optional<int> {
        if (once_noted && step == Step::create_directory) {
          noted = fs::exists(deleter.journal_file());
          swap();
        }
        return std::nullopt;
      };
      if (!once_noted) swap();
      auto outcome = permanently_delete_link(std::move(*target), deleter);
      faults.hook = nullptr;
      ASSERT_FALSE(outcome);
      EXPECT_NE(outcome.error().message.find("the link was replaced before deletion"), std::string::npos)
          << outcome.error().message;
      EXPECT_EQ(outcome.error().reason, CoreErrorReason::ItemChanged);
      EXPECT_FALSE(outcome.error().may_have_changed);
      EXPECT_EQ(noted, once_noted);
      TreeSnapshot replaced = before;
      replaced["link"] = found;
      EXPECT_EQ(snapshot_tree(base), replaced);
      EXPECT_TRUE(staging_folders_in(base).empty());
      EXPECT_FALSE(fs::exists(fs::symlink_status(deleter.journal_file())));
      fs::remove(link);
    }
  }
  EXPECT_EQ(snapshot_tree(base), before);
}

TEST_F(StagedDelete, AContentsDeletionKeepsFoldersThatWereEmptyAndPutsTheSkeletonBack) {
  auto outcome = permanently_delete_directory_contents(inspect(victim), {}, deleter);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, (PermanentDeleteOutcome{14, 3, true}));
  TreeSnapshot expected = outside_victim(before);
  expected["victim"] = "dir";
  expected["victim/empty"] = "dir";
  EXPECT_EQ(snapshot_tree(base), expected);

  // Only files: the folder itself goes too, nothing comes back.
  write_file(base / "flat" / "a", "a");
  write_file(base / "flat" / "b", "b");
  auto flat = permanently_delete_directory_contents(inspect(base / "flat"), {}, deleter);
  ASSERT_TRUE(flat) << flat.error().message;
  EXPECT_EQ(*flat, (PermanentDeleteOutcome{2, 2, true}));
  EXPECT_FALSE(fs::exists(base / "flat"));

  // An empty folder: nothing removed, back at its path.
  fs::create_directories(base / "hollow");
  auto hollow = permanently_delete_directory_contents(inspect(base / "hollow"), {}, deleter);
  ASSERT_TRUE(hollow) << hollow.error().message;
  EXPECT_EQ(*hollow, PermanentDeleteOutcome{});
  EXPECT_TRUE(fs::is_directory(base / "hollow"));
  EXPECT_TRUE(staging_folders_in(base).empty());
}

TEST_F(StagedDelete, EntryChecksRefuseAFileBeforeAnythingMoves) {
  struct Case {
    std::string message;
    std::function<std::expected<PermanentDeleteOutcome, PermanentDeleteError>(PermanentDeleteTarget)> run;
  };
  const std::vector<Case> cases = {
      {"only a regular directory can be removed as a directory tree",
       [&](PermanentDeleteTarget t) { return permanently_delete_directory_tree(std::move(t), 0, 0, {}, deleter); }},
      {"only a regular directory can be cleaned as directory contents",
       [&](PermanentDeleteTarget t) { return permanently_delete_directory_contents(std::move(t), {}, deleter); }},
      {"only a regular directory can be removed as empty",
       [&](PermanentDeleteTarget t) { return permanently_remove_empty_directory(std::move(t), deleter); }},
  };
  for (const Case& c : cases) {
    auto result = c.run(inspect(base / "sibling.txt"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), permanent_delete_refusal(c.message));
    EXPECT_EQ(snapshot_tree(base), before);
  }
}

// Every row of the failure table: the message, the flags, the amounts, and the
// disk afterwards. Nothing outside the item is ever touched, and an item that
// is reported restored is back whole.
struct FailureRow {
  std::string name;
  DeletionMode mode;
  std::uint64_t expected_bytes;
  std::uint64_t expected_files;
  // Installs the faults; may also prepare the disk.
  std::function<void(FaultInjectingFileSystem&, const fs::path& base)> arrange;
  std::string message_prefix;
  std::optional<CoreErrorReason> reason;
  bool may_have_changed;
  bool partial;
  std::uint64_t removed_files;
  enum class Disk { unchanged, remainder_back, stranded, skeleton_stranded } disk;
  std::string logged;  // an event that must be in the log, or empty
};

void PrintTo(const FailureRow& row, std::ostream* out) { *out << row.name; }

std::optional<int> fail_on(Step wanted, Step step, const fs::path& path, const std::string& name, int error) {
  return step == wanted && path.filename() == name ? std::optional<int>(error) : std::nullopt;
}

const std::vector<FailureRow>& failure_rows() {
  using D = FailureRow::Disk;
  static const std::vector<FailureRow> rows = {
      {"staging_creation_refused", DeletionMode::whole_tree, 14, 3,
       [](FaultInjectingFileSystem& f, const fs::path&) {
         f.hook = [](Step s, const fs::path&, const fs::path&) {
           return s == Step::create_directory ? std::optional<int>(EACCES) : std::nullopt;
         };
       },
       "failed to create a private deletion staging directory: Permission denied (os error 13)",
       CoreErrorReason::AccessDeniedOrBusy, false, false, 0, D::unchanged, ""},
      {"every_staging_name_taken", DeletionMode::whole_tree, 14, 3,
       [](FaultInjectingFileSystem& f, const fs::path&) {
         auto attempts = std::make_shared<int>(0);
         f.hook = [attempts](Step s, const fs::path&, const fs::path&) {
           if (s != Step::create_directory) return std::optional<int>();
           EXPECT_LT(++*attempts, kStagingNameAttempts + 1) << "a 33rd name was tried";
           return std::optional<int>(EEXIST);
         };
       },
       "failed to reserve a unique deletion staging directory", std::nullopt, false, false, 0, D::unchanged, ""},
      {"item_held_busy", DeletionMode::file, 3, 1,
       [](FaultInjectingFileSystem& f, const fs::path&) {
         f.hook = [](Step s, const fs::path& p, const fs::path&) { return fail_on(Step::rename, s, p, "f1", EBUSY); };
       },
       "failed to prepare the item for permanent deletion: Device or resource busy (os error 16)",
       CoreErrorReason::ResourceBusy, false, false, 0, D::unchanged, ""},
      {"item_replaced_before_staging", DeletionMode::whole_tree, 14, 3,
       [](FaultInjectingFileSystem& f, const fs::path& base) {
         f.hook = [base, done = false](Step s, const fs::path& p, const fs::path&) mutable -> std::optional<int> {
           if (s == Step::rename && p.filename() == "victim" && !done) {
             done = true;  // another folder of the same name takes the item's place
             fs::rename(base / "victim", base / "moved-away");
             write_file(base / "victim" / "impostor", "not yours");
           }
           return std::nullopt;
         };
       },
       "the item was not deleted and was restored: the item was replaced before permanent deletion",
       CoreErrorReason::ItemChanged, false, false, 0, D::unchanged, ""},
      {"empty_directory_not_empty", DeletionMode::empty_directory, 0, 0,
       [](FaultInjectingFileSystem&, const fs::path&) {},
       "the item was not deleted and was restored: failed to permanently delete the item: Directory not empty",
       std::nullopt, false, false, 0, D::unchanged, ""},
      {"tree_walk_stops_half_way", DeletionMode::cancellable_tree, 0, 0,
       [](FaultInjectingFileSystem& f, const fs::path&) {
         f.hook = [](Step s, const fs::path& p, const fs::path&) { return fail_on(Step::remove, s, p, "f3", EACCES); };
       },
       "the item was partially deleted; remaining contents were restored: failed to permanently delete the item: "
       "Permission denied (os error 13)",
       CoreErrorReason::AccessDeniedOrBusy, true, true, 0 /* checked below */, D::remainder_back, ""},
      {"whole_tree_stops_half_way_and_measures_the_rest", DeletionMode::whole_tree, 14, 3,
       [](FaultInjectingFileSystem& f, const fs::path&) {
         f.hook = [](Step s, const fs::path& p, const fs::path&) { return fail_on(Step::remove, s, p, "sub", EBUSY); };
       },
       "the item was partially deleted; remaining contents were restored: failed to permanently delete the item: "
       "Device or resource busy (os error 16)",
       CoreErrorReason::ResourceBusy, true, true, 0 /* checked below */, D::remainder_back, ""},
      {"rollback_rename_fails", DeletionMode::cancellable_tree, 0, 0,
       [](FaultInjectingFileSystem& f, const fs::path&) {
         f.hook = [](Step s, const fs::path& p, const fs::path& to) -> std::optional<int> {
           if (s == Step::remove && p.filename() == "f3") return EACCES;
           if (s == Step::rename && p.filename() == "target" && to.filename() == "victim") return EIO;
           return std::nullopt;
         };
       },
       "the item could not be restored automatically after permanent deletion stopped: failed to permanently delete "
       "the item: Permission denied (os error 13)",
       CoreErrorReason::AccessDeniedOrBusy, true, false, 0, D::stranded, "permanent_delete_rollback_failed target="},
      {"staged_item_changes_while_deleting", DeletionMode::cancellable_tree, 0, 0,
       [](FaultInjectingFileSystem& f, const fs::path&) {
         f.hook = [](Step s, const fs::path& p, const fs::path&) -> std::optional<int> {
           if (s == Step::remove && p.filename() == "f3") {
             const fs::path staged = p.parent_path().parent_path();  // .../.quillmere-delete-N/target
             fs::rename(staged, staged.parent_path() / "swapped");
             fs::create_directory(staged);
             return EACCES;
           }
           return std::nullopt;
         };
       },
       "the staged item changed and could not be restored automatically", CoreErrorReason::ItemChanged, true, false, 0,
       D::stranded, "permanent_delete_staging_identity_changed staging="},
      {"retained_skeleton_replaced", DeletionMode::contents, 0, 0,
       [](FaultInjectingFileSystem& f, const fs::path&) {
         f.hook = [opened = 0](Step s, const fs::path& p, const fs::path&) mutable -> std::optional<int> {
           if (s == Step::open_entry && p.filename() == "target" && ++opened == 2) {
             fs::rename(p, p.parent_path() / "swapped");
             fs::create_directory(p);
           }
           return std::nullopt;
         };
       },
       "the retained directory identity changed and could not be restored", CoreErrorReason::ItemChanged, true, false,
       3, D::skeleton_stranded, ""},
      {"retained_skeleton_cannot_go_back", DeletionMode::contents, 0, 0,
       [](FaultInjectingFileSystem& f, const fs::path&) {
         f.hook = [](Step s, const fs::path& p, const fs::path& to) -> std::optional<int> {
           if (s == Step::rename && p.filename() == "target" && to.filename() == "victim") return EACCES;
           return std::nullopt;
         };
       },
       "the retained directory skeleton could not be restored automatically", CoreErrorReason::AccessDeniedOrBusy, true,
       false, 3, D::skeleton_stranded, "permanent_delete_remainder_restore_failed target="},
  };
  return rows;
}

class StagedDeleteFailure : public StagedDelete, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(StagedDeleteFailure, EndsAsTheTableSaysAndTouchesNothingElse) {
  const FailureRow& row = GetParam();
  const fs::path item = row.mode == DeletionMode::file ? victim / "f1" : victim;
  if (row.mode == DeletionMode::empty_directory) fs::remove_all(victim / "empty");
  const TreeSnapshot start = snapshot_tree(base);
  row.arrange(faults, base);

  auto result =
      run_staged_permanent_delete(inspect(item), row.expected_bytes, row.expected_files, row.mode, {}, deleter);
  faults.hook = nullptr;
  ASSERT_FALSE(result);
  const PermanentDeleteError& error = result.error();
  EXPECT_TRUE(error.message.starts_with(row.message_prefix)) << error.message;
  EXPECT_EQ(error.reason, row.reason);
  EXPECT_EQ(error.may_have_changed, row.may_have_changed);
  EXPECT_EQ(error.partial, row.partial);

  fs::remove_all(base / "moved-away");  // the original of a replaced item, moved aside by the test
  const TreeSnapshot after = snapshot_tree(base);
  TreeSnapshot outside = outside_victim(after);
  std::erase_if(outside, [](const auto& e) { return e.first.starts_with(".quillmere-delete-"); });
  EXPECT_EQ(outside, outside_victim(start)) << "something outside the item changed";

  switch (row.disk) {
    case FailureRow::Disk::unchanged:
      if (row.name != "item_replaced_before_staging") {
        EXPECT_EQ(after, start);
      }
      EXPECT_TRUE(staging_folders_in(base).empty());
      EXPECT_EQ(error.removed_files, 0U);
      break;
    case FailureRow::Disk::remainder_back: {
      // What is back is exactly what was not removed, and the amounts say what was.
      std::uint64_t gone = 0;
      for (const auto& [path, kind] : start) {
        if (!after.contains(path)) {
          if (kind.starts_with("file:")) ++gone;
        } else {
          EXPECT_EQ(after.at(path), kind) << path;
        }
      }
      EXPECT_TRUE(after.contains("victim/sub"));  // where the failure happened
      EXPECT_EQ(error.removed_files, gone);
      EXPECT_GT(gone, 0U);
      EXPECT_TRUE(staging_folders_in(base).empty());
      break;
    }
    case FailureRow::Disk::stranded:
    case FailureRow::Disk::skeleton_stranded: {
      EXPECT_FALSE(fs::exists(victim));
      ASSERT_EQ(staging_folders_in(base).size(), 1U);
      if (row.name == "rollback_rename_fails") {
        // Nothing lost: what was not removed waits in the staging folder.
        const fs::path staged = base / staging_folders_in(base).front() / "target";
        std::uint64_t files_before = 0;
        std::uint64_t files_staged = 0;
        for (const auto& [path, kind] : start) files_before += path.starts_with("victim/") && kind.starts_with("file:");
        for (const auto& [path, kind] : snapshot_tree(staged)) files_staged += kind.starts_with("file:");
        EXPECT_EQ(files_staged + error.removed_files, files_before);
        EXPECT_TRUE(fs::exists(staged / "sub" / "f3"));
      }
      break;
    }
  }
  if (row.disk == FailureRow::Disk::skeleton_stranded) {
    EXPECT_EQ(error.removed_files, row.removed_files);
  }
  if (!row.logged.empty()) {
    EXPECT_NE(log_text().find(row.logged), std::string::npos) << log_text();
  }
}

INSTANTIATE_TEST_SUITE_P(RollbackTable, StagedDeleteFailure, ::testing::ValuesIn(failure_rows()),
                         [](const auto& info) { return info.param.name; });

TEST_F(StagedDelete, ATargetWithoutParentIsRefusedBeforeAnythingIsCreated) {
  faults.hook = [](Step step, const fs::path&, const fs::path&) -> std::optional<int> {
    ADD_FAILURE() << "no step may run";
    return step == Step::status ? std::nullopt : std::optional<int>(EPERM);
  };
  PermanentDeleteTarget root;
  root.path = "/";
  root.metadata.mode = S_IFDIR;
  auto result = run_staged_permanent_delete(std::move(root), 0, 0, DeletionMode::whole_tree, {}, deleter);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), permanent_delete_refusal("the directory has no parent"));
}

TEST_F(StagedDelete, AFailedStepWhoseItemVanishedAnywayIsASuccess) {
  faults.hook = [](Step step, const fs::path& path, const fs::path&) -> std::optional<int> {
    if (step == Step::remove && path.filename() == "target") {
      fs::remove(path);
      return EIO;
    }
    return std::nullopt;
  };
  auto outcome = permanently_delete_item(inspect(base / "sibling.txt"), 7, 1, deleter);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, (PermanentDeleteOutcome{7, 1, false}));
  EXPECT_TRUE(staging_folders_in(base).empty());
}

TEST_F(StagedDelete, AStagedItemThatCannotBeReadIsNotTakenForGone) {
  bool failed_once = false;
  faults.hook = [&](Step step, const fs::path& path, const fs::path&) -> std::optional<int> {
    if (step == Step::remove && path.filename() == "target") {
      failed_once = true;
      return EIO;
    }
    if (failed_once && step == Step::status && path.filename() == "target") return EIO;
    return std::nullopt;
  };
  auto result = permanently_delete_item(inspect(base / "sibling.txt"), 7, 1, deleter);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message,
            "the item was not deleted and was restored: failed to permanently delete the item: Input/output error (os "
            "error 5)");
  EXPECT_EQ(snapshot_tree(base), before);
}

TEST_F(StagedDelete, AStagingFolderThatCannotBeRemovedLeavesASuccessAndOneWarning) {
  faults.hook = [](Step step, const fs::path& path, const fs::path&) -> std::optional<int> {
    return step == Step::remove && path.filename().string().starts_with(".quillmere-delete-") ? std::optional(EBUSY)
                                                                                              : std::nullopt;
  };
  auto outcome = permanently_delete_item(inspect(base / "sibling.txt"), 7, 1, deleter);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(staging_folders_in(base).size(), 1U);
  EXPECT_NE(log_text().find("[WARN] permanent_delete_staging_cleanup_failed staging="), std::string::npos);
}

TEST_F(StagedDelete, CancellingATreeDeletionSaysHowFarItGot) {
  // Before anything was removed: not deleted, nothing changed.
  auto early = permanently_delete_directory_tree(
      inspect(victim), 0, 0, [] { return true; }, deleter);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message,
            "the item was not deleted and was restored: failed to permanently delete the item: directory tree "
            "deletion cancelled");
  EXPECT_FALSE(early.error().may_have_changed);
  EXPECT_EQ(snapshot_tree(base), before);

  // After one file was removed: partial, with what was counted.
  bool removed_one = false;
  faults.hook = [&](Step step, const fs::path&, const fs::path&) -> std::optional<int> {
    if (step == Step::remove) removed_one = true;
    return std::nullopt;
  };
  auto late = permanently_delete_directory_tree(
      inspect(victim), 0, 0, [&] { return removed_one; }, deleter);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().message.starts_with("the item was partially deleted; remaining contents were restored: "))
      << late.error().message;
  EXPECT_TRUE(late.error().may_have_changed);
  EXPECT_TRUE(late.error().partial);
  EXPECT_EQ(late.error().removed_files, 1U);
  EXPECT_EQ(outside_victim(snapshot_tree(base)), outside_victim(before));
  EXPECT_TRUE(fs::is_directory(victim));
}

TEST_F(StagedDelete, AWholeTreeDeletionThatRemovedOnlyEmptyFoldersIsPartial) {
  fs::remove_all(victim);
  fs::create_directories(victim / "e1");
  fs::create_directories(victim / "e2");
  int removals = 0;
  faults.hook = [&](Step step, const fs::path&, const fs::path&) -> std::optional<int> {
    if (step == Step::remove && ++removals == 2) return EBUSY;
    return std::nullopt;
  };
  auto result = permanently_delete_item(inspect(victim), 0, 0, deleter);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("the item was partially deleted; remaining contents were restored: "))
      << result.error().message;
  EXPECT_TRUE(result.error().partial);
  EXPECT_TRUE(result.error().may_have_changed);
  EXPECT_EQ(result.error().reason, CoreErrorReason::ResourceBusy);
  EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1);
}

// A folder holding files and a mounted file system: the files go, the mount
// point cannot, and the answer says what was removed and that the rest is back.
// A mount that appears below a folder after it was inspected (inspection
// refuses a folder holding one): the walk stops there, whether it is another
// file system or a bind mount of this one, which shares the device number.
TEST_F(StagedDelete, AFolderWithAMountInsideIsPartlyDeletedAndTheMountedContentKept) {
  for (const bool bind : {false, true}) {
    SCOPED_TRACE(bind ? "bind mount" : "tmpfs");
    const fs::path item = base / (bind ? "with-bind" : "with-mount");
    const fs::path docs = base / "docs";
    write_file(docs / "thesis.odt", "the only copy");
    std::uint64_t total_bytes = 0;
    for (int i = 0; i < 10; ++i) {
      write_file(item / ("f" + std::to_string(i)), std::string(static_cast<std::size_t>(i + 1), 'x'));
      total_bytes += static_cast<std::uint64_t>(i + 1);
    }
    // The walk stops at the mount point; it must not come first in the listing
    // for anything to be removed before it.
    fs::path mount_point;
    for (int attempt = 0; attempt < 20 && mount_point.empty(); ++attempt) {
      const fs::path candidate = item / ("mnt" + std::to_string(attempt));
      fs::create_directory(candidate);
      if (fs::directory_iterator(item)->path() != candidate) {
        mount_point = candidate;
      } else {
        fs::remove(candidate);
      }
    }
    ASSERT_FALSE(mount_point.empty());
    PermanentDeleteTarget target = inspect(item);
    if (bind) {
      if (::mount(docs.c_str(), mount_point.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "cannot mount";
    } else if (::mount("none", mount_point.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount here";
    }
    struct Unmount {
      fs::path point;
      ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
    } unmount{mount_point};
    if (!bind) write_file(mount_point / "inside", "another file system");

    std::uint64_t files_before_mount = 0;
    std::uint64_t bytes_before_mount = 0;
    for (const auto& entry : fs::directory_iterator(item)) {
      if (entry.path() == mount_point) break;
      ++files_before_mount;
      bytes_before_mount += entry.file_size();
    }

    auto result = permanently_delete_item(std::move(target), total_bytes, 10, deleter);
    ASSERT_FALSE(result);
    const PermanentDeleteError& error = result.error();
    EXPECT_EQ(error.message,
              "the item was partially deleted; remaining contents were restored: failed to permanently delete the "
              "item: Device or resource busy (os error 16)");
    EXPECT_TRUE(error.partial);
    EXPECT_TRUE(error.may_have_changed);
    EXPECT_EQ(error.reason, CoreErrorReason::ResourceBusy);
    EXPECT_EQ(error.removed_files, files_before_mount);
    EXPECT_EQ(error.removed_bytes, bytes_before_mount);
    // The rest is back, the mounted content untouched.
    EXPECT_EQ(static_cast<std::uint64_t>(std::distance(fs::directory_iterator(item), fs::directory_iterator())),
              10 - files_before_mount + 1);
    EXPECT_TRUE(fs::exists(mount_point / (bind ? "thesis.odt" : "inside")));
    EXPECT_TRUE(fs::exists(docs / "thesis.odt"));
    EXPECT_TRUE(staging_folders_in(base).empty());
  }
}

TEST_F(StagedDelete, AnItemLeftInStagingIsPutBackOnTheNextStart) {
  const fs::path journal = folder.path() / "data" / std::string(kStrandedDeletionsFileName);
  faults.hook = [](Step s, const fs::path& p, const fs::path& to) -> std::optional<int> {
    if (s == Step::remove && p.filename() == "f3") return EACCES;
    if (s == Step::rename && p.filename() == "target" && to.filename() == "victim") return EIO;
    return std::nullopt;
  };
  const Deleter noting(faults, std::make_shared<FileDeletionJournal>(journal), {});
  auto result = permanently_delete_directory_tree(inspect(victim), 0, 0, {}, noting);
  ASSERT_FALSE(result);
  ASSERT_FALSE(fs::exists(victim));
  auto noted = read_deletion_journal(journal);
  ASSERT_TRUE(noted) << noted.error();
  ASSERT_EQ(noted->size(), 1U);
  EXPECT_EQ((*noted)[0].run.target, victim);
  // The user was told it could not be put back: the next start puts it back, never finishes it.
  EXPECT_EQ((*noted)[0].action, JournalAction::restore);

  // While the path is taken, the item waits in the journal.
  write_file(victim, "squatter");
  auto blocked =
      recover_deletion_journal(journal, platform::host::testing::ClockForTests{}.clock(), host_deletion_file_system());
  EXPECT_EQ(blocked.remaining, 1U);
  fs::remove(victim);

  auto restored =
      recover_deletion_journal(journal, platform::host::testing::ClockForTests{}.clock(), host_deletion_file_system());
  EXPECT_EQ(restored.restored, 1U);
  EXPECT_TRUE(fs::exists(victim / "sub" / "f3"));
  EXPECT_TRUE(staging_folders_in(base).empty());
  EXPECT_FALSE(fs::exists(journal));
}

}  // namespace
}  // namespace quillmere::core::filesystem::permanent_delete
