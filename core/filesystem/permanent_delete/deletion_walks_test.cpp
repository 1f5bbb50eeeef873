#include "core/filesystem/permanent_delete/deletion_walks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "core/filesystem/permanent_delete/deletion_test_support.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::filesystem::permanent_delete {
namespace {

namespace fs = std::filesystem;
using testing::FaultInjectingFileSystem;
using testing::snapshot_tree;
using testing::Step;
using testing::write_file;

class DeletionWalks : public ::testing::Test {
 protected:
  WalkContext context(unsigned processors = 1) {
    return WalkContext{faults, cancelled, processors, device_of(folder.path())};
  }
  static std::uint64_t device_of(const fs::path& path) {
    return host_deletion_file_system().status(path)->identity.device;
  }
  // Empty files: the walks count entries, and no data blocks to free keeps
  // large folders cheap to make and remove.
  void files(const fs::path& folder, int count) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) test_support::write_file(folder / ("f" + std::to_string(i)));
  }
  std::unique_ptr<DirectoryStream> open(const fs::path& folder) {
    return std::move(*faults.open_directory(EntryRef{nullptr, folder.native()}));
  }
  static std::vector<std::string> names(int count) {
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) result.push_back("f" + std::to_string(i));
    return result;
  }

  test_support::TempFolder folder;
  fs::path root = folder.path() / "root";
  FaultInjectingFileSystem faults;
  CancellationPredicate cancelled;
};

TEST_F(DeletionWalks, ATreeWalkRemovesFilesAndFoldersAndCountsOnlyFiles) {
  write_file(root / "a", "123");
  write_file(root / "d" / "b", "4567");
  fs::create_directories(root / "d" / "empty");
  DeletionProgress progress;
  ASSERT_TRUE(delete_staged_directory_tree(root, context(), progress));
  EXPECT_EQ(progress, (DeletionProgress{7, 2, true}));
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(DeletionWalks, TreeWalkCancellationIsCheckedBeforeEachEntryAndBeforeTheFolderGoes) {
  write_file(root / "a", "1");
  cancelled = [] { return true; };
  DeletionProgress progress;
  auto early = delete_staged_directory_tree(root, context(), progress);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind, StepError::Kind::cancelled);
  EXPECT_EQ(early.error().text, kTreeCancelled);
  EXPECT_TRUE(fs::exists(root / "a"));

  // Turning true once the last entry went: the emptied folder stays.
  bool removed = false;
  faults.hook = [&](Step step, const fs::path&, const fs::path&) -> std::optional<int> {
    if (step == Step::remove) removed = true;
    return std::nullopt;
  };
  cancelled = [&] { return removed; };
  auto late = delete_staged_directory_tree(root, context(), progress);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, kTreeCancelled);
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_FALSE(fs::exists(root / "a"));
}

TEST_F(DeletionWalks, ALinkInsideIsRemovedAsAnEntryAndNeverFollowed) {
  write_file(folder.path() / "outside" / "precious", "keep");
  const auto outside = snapshot_tree(folder.path() / "outside");
  // Shaped like a package cache: program links beside the files they name, and a link out of the tree.
  const auto populate = [&] {
    write_file(root / "pkg" / "bin.js", "1");
    fs::create_directories(root / ".bin");
    fs::create_symlink("../pkg/bin.js", root / ".bin" / "tool");
    fs::create_directory_symlink(folder.path() / "outside", root / "link");
  };
  for (const std::string walk : {"tree", "contents", "whole"}) {
    populate();
    DeletionProgress progress;
    if (walk == "tree") {
      ASSERT_TRUE(delete_staged_directory_tree(root, context(), progress)) << walk;
    } else if (walk == "contents") {
      auto removed = delete_staged_directory_contents(root, context(), progress, true);
      ASSERT_TRUE(removed) << walk;
      EXPECT_TRUE(*removed);
    } else {
      ASSERT_TRUE(delete_staged_whole_tree(root, context(), progress)) << walk;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(root))) << walk;
    EXPECT_EQ(snapshot_tree(folder.path() / "outside"), outside) << walk;
    if (walk != "whole") {
      EXPECT_EQ(progress.removed_files, 1U) << walk;
    }
  }
}

TEST_F(DeletionWalks, AHardLinkedFileFreesItsBytesWithItsLastName) {
  write_file(root / "a", "12345");
  fs::create_hard_link(root / "a", root / "b");
  write_file(folder.path() / "kept", "123");
  fs::create_hard_link(folder.path() / "kept", root / "c");
  DeletionProgress progress;
  ASSERT_TRUE(delete_staged_directory_tree(root, context(), progress));
  EXPECT_EQ(progress.removed_files, 3U);
  EXPECT_EQ(progress.removed_bytes, 5U);  // "kept" still holds the blocks of "c"
}

TEST_F(DeletionWalks, AMountPointInsideIsNeverEntered) {
  DeletionProgress progress;
  // A folder on another device is a mount point: refused, never entered.
  write_file(root / "mnt" / "inner", "other file system");
  struct MountedFs : FaultInjectingFileSystem {
    fs::path mount;
    std::expected<EntryStatus, IoError> status(const EntryRef& entry) const override {
      auto status = FaultInjectingFileSystem::status(entry);
      if (status && entry.path() == mount) status->identity.device += 1;
      return status;
    }
  } mounted;
  mounted.mount = root / "mnt";
  const WalkContext with_mount{mounted, cancelled, 1, device_of(root)};
  auto across = delete_staged_directory_tree(root, with_mount, progress);
  ASSERT_FALSE(across);
  EXPECT_EQ(across.error().text, kTreeLink);
  EXPECT_TRUE(fs::exists(root / "mnt" / "inner"));
}

TEST_F(DeletionWalks, AFolderSwappedForALinkAfterItWasCheckedIsNotEntered) {
  write_file(folder.path() / "outside" / "precious", "keep");
  write_file(root / "sub" / "a", "1");
  faults.hook = [&](Step step, const fs::path& path, const fs::path&) -> std::optional<int> {
    if (step == Step::open_directory && path == root / "sub") {
      fs::rename(root / "sub", folder.path() / "moved-sub");
      fs::create_directory_symlink(folder.path() / "outside", root / "sub");
    }
    return std::nullopt;
  };
  for (const bool whole : {false, true}) {
    DeletionProgress progress;
    auto result = whole ? delete_staged_whole_tree(root, context(), progress)
                        : delete_staged_directory_tree(root, context(), progress);
    ASSERT_FALSE(result);
    if (!whole) {
      EXPECT_EQ(result.error().text, kTreeLink);
    }
    EXPECT_TRUE(fs::exists(folder.path() / "outside" / "precious"));
    fs::remove(root / "sub");
    fs::rename(folder.path() / "moved-sub", root / "sub");
  }
}

TEST_F(DeletionWalks, AContentsWalkKeepsFoldersThatWereEmptyWithTheirAncestors) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::vector<std::string> empty_folders;
    bool root_removed;
    std::set<std::string> left;
  };
  const std::vector<Case> cases = {
      {"only_files", {"a", "b"}, {}, true, {}},
      {"empty_subfolder", {"a", "d/b"}, {"d/e/empty"}, false, {"d", "d/e", "d/e/empty"}},
      {"empty_folder", {}, {"."}, false, {}},
  };
  for (const Case& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& f : c.files) write_file(root / f, "x");
    for (const auto& d : c.empty_folders) fs::create_directories(root / d);
    DeletionProgress progress;
    auto removed = delete_staged_directory_contents(root, context(), progress, true);
    ASSERT_TRUE(removed) << c.name;
    EXPECT_EQ(*removed, c.root_removed) << c.name;
    EXPECT_EQ(progress.removed_files, c.files.size()) << c.name;
    EXPECT_EQ(fs::exists(root), !c.root_removed) << c.name;
    if (fs::exists(root)) {
      std::set<std::string> left;
      for (const auto& [path, kind] : snapshot_tree(root)) left.insert(path);
      EXPECT_EQ(left, c.left) << c.name;
    }
  }
}

TEST_F(DeletionWalks, BatchesGoToWorkersOnlyFromTheirSizeWithEntriesDealtInTurn) {
  struct Case {
    int entries;
    unsigned processors;
    unsigned workers;
  };
  for (const Case c : {Case{511, 4, 0}, Case{512, 2, 2}, Case{600, 16, 4}, Case{600, 1, 0}}) {
    fs::remove_all(root);
    files(root, c.entries);
    std::map<std::thread::id, std::vector<int>> taken;
    faults.hook = [&](Step step, const fs::path& path, const fs::path&) -> std::optional<int> {
      const std::string name = path.filename().string();
      if (step == Step::remove && name.starts_with("f"))
        taken[std::this_thread::get_id()].push_back(std::stoi(name.substr(1)));
      return std::nullopt;
    };
    auto stream = open(root);
    const auto batch = names(c.entries);
    const std::span<const std::string> entries(batch);
    WorkerBatchResult result;
    if (c.entries >= static_cast<int>(kParallelBatchMinimum)) {
      result = run_parallel_directory_deletion_workers(*stream, root, entries, context(c.processors));
    } else {
      DeletionProgress progress;
      ASSERT_TRUE(delete_staged_directory_contents(root, context(c.processors), progress, true));
      result.progress = progress;
    }
    ASSERT_FALSE(result.failure) << result.failure->text;
    EXPECT_EQ(result.workers, c.workers) << c.entries << " on " << c.processors;
    EXPECT_EQ(result.progress.removed_files, static_cast<std::uint64_t>(c.entries));
    if (c.workers > 1) {
      ASSERT_EQ(taken.size(), c.workers);
      for (const auto& [thread, positions] : taken) {
        for (std::size_t i = 1; i < positions.size(); ++i) {
          EXPECT_EQ(positions[i] - positions[i - 1], static_cast<int>(c.workers)) << "entries are dealt in turn";
        }
      }
    } else {
      EXPECT_LE(taken.size(), 1U);
    }
  }
}

TEST_F(DeletionWalks, AFolderIsReadInBoundedBatchesEachDeletedBeforeTheNext) {
  // One name past two full batches.
  constexpr int kEntries = 2 * static_cast<int>(kDeletionBatchLimit) + 1;
  files(root, kEntries);
  faults.record_events = true;
  DeletionProgress progress;
  ASSERT_TRUE(delete_staged_directory_contents(root, context(1), progress, false));
  EXPECT_EQ(progress.removed_files, static_cast<std::uint64_t>(kEntries));
  // Runs of reads between removals: 8,192, 8,192 and the one name left.
  std::vector<std::size_t> runs;
  bool reading = false;
  for (const auto& event : faults.events) {
    const bool read = event.starts_with("read ");
    if (read && !reading) runs.push_back(0);
    if (read) ++runs.back();
    reading = read;
  }
  EXPECT_EQ(runs, (std::vector<std::size_t>{8192, 8192, 1}));
}

TEST_F(DeletionWalks, AFailingWorkerStopsTheOthersAndItsFailureIsTheBatchs) {
  files(root, 600);
  faults.hook = [](Step step, const fs::path& path, const fs::path&) -> std::optional<int> {
    return step == Step::remove && path.filename() == "f301" ? std::optional(EACCES) : std::nullopt;
  };
  auto stream = open(root);
  const auto batch = names(600);
  const WorkerBatchResult result = run_parallel_directory_deletion_workers(*stream, root, batch, context(4));
  ASSERT_TRUE(result.failure);
  EXPECT_EQ(result.failure->io_kind, IoErrorKind::PermissionDenied);
  EXPECT_EQ(result.failure->text, system_error_text(IoError::from_errno(EACCES)));
  std::uint64_t left = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root)) ++left;
  EXPECT_EQ(result.progress.removed_files, 600 - left) << "the progress holds every worker's removals";
  EXPECT_GT(left, 1U) << "the others stopped";

  // Cancellation during the batch ends every worker after its current entry.
  std::atomic<int> asked{0};
  cancelled = [&] { return ++asked > 50; };
  faults.hook = nullptr;
  auto again = open(root);
  std::vector<std::string> remaining;
  for (const auto& entry : fs::directory_iterator(root)) remaining.push_back(entry.path().filename().string());
  const WorkerBatchResult stopped = run_parallel_directory_deletion_workers(*again, root, remaining, context(4));
  ASSERT_TRUE(stopped.failure);
  EXPECT_EQ(stopped.failure->text, kContentsCancelled);
  EXPECT_TRUE(fs::exists(root));
}

TEST_F(DeletionWalks, AWorkerThatThrowsFailsTheBatchInsteadOfTheProcess) {
  files(root, 512);
  faults.hook = [](Step step, const fs::path& path, const fs::path&) -> std::optional<int> {
    if (step == Step::remove && path.filename() == "f3") throw std::runtime_error("worker broke");
    return std::nullopt;
  };
  auto stream = open(root);
  const auto batch = names(512);
  const WorkerBatchResult result = run_parallel_directory_deletion_workers(*stream, root, batch, context(4));
  ASSERT_TRUE(result.failure);
  EXPECT_EQ(result.failure->text, kWorkerStopped);
}

TEST_F(DeletionWalks, TenThousandEntriesAreDeletedByTheParallelWorkers) {
  files(root, 5'000);
  for (int i = 0; i < 50; ++i) files(root / ("d" + std::to_string(i)), 100);
  std::set<std::thread::id> threads;
  faults.hook = [&](Step step, const fs::path& path, const fs::path&) -> std::optional<int> {
    if (step == Step::remove && path.filename().string().starts_with("f")) threads.insert(std::this_thread::get_id());
    return std::nullopt;
  };
  DeletionProgress progress;
  auto removed = delete_staged_directory_contents(root, context(4), progress, true);
  ASSERT_TRUE(removed) << removed.error().text;
  EXPECT_TRUE(*removed);
  EXPECT_EQ(progress.removed_files, 10'000U);
  EXPECT_EQ(threads.size(), 4U);
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace quillmere::core::filesystem::permanent_delete
