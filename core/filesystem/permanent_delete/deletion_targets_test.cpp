#include "core/filesystem/permanent_delete/deletion_targets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/filesystem/permanent_delete/deleter_for_tests.h"
#include "core/filesystem/permanent_delete/deletion_test_support.h"
#include "core/operations/area_services_for_tests.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/storage/analysis/service.h"
#include "core/storage/analysis/session.h"
#include "core/storage/deletion/analysis_entry_delete.h"
#include "core/storage/deletion/selected_files_delete.h"
#include "core/storage/index/analysis_cache.h"
#include "test_support/bind_mount.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::filesystem::permanent_delete {
namespace {

namespace fs = std::filesystem;
namespace pp = shared::protected_paths;
using shared::error::CoreErrorCode;
using shared::error::CoreErrorReason;
using testing::FaultInjectingFileSystem;
using testing::snapshot_tree;
using testing::staging_folders_in;
using testing::Step;
using testing::write_file;

std::int64_t modified_ms(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

class DeletionTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(base / "analysed" / "file.bin", "0123456789");
    write_file(base / "analysed" / "folder" / "inner" / "x", "xx");
    write_file(base / "elsewhere" / "keep", "keep");
  }
  PermanentDeleteCandidate candidate(const fs::path& path) {
    return {path.string(), fs::file_size(path), modified_ms(path)};
  }
  AnalysisEntryDeleteRequest entry(const fs::path& path, bool is_directory) {
    return {(base / "analysed").string(), path.string(), 10, 4096, 1, is_directory};
  }

  test_support::TempFolder folder;
  fs::path base = folder.path();
  FaultInjectingFileSystem faults;
  testing::DeleterForTests safety{faults};
};

TEST_F(DeletionTargets, InspectionRefusesLinksAndMountPointsAnywhereOnThePath) {
  fs::create_directory_symlink(base / "analysed", base / "via-link");
  fs::create_symlink(base / "analysed" / "file.bin", base / "file-link");
  const auto before = snapshot_tree(base / "analysed");
  for (const fs::path& path : {base / "via-link" / "file.bin", base / "file-link"}) {
    auto target = inspect_permanent_delete_target(path, safety);
    ASSERT_FALSE(target) << path;
    EXPECT_EQ(target.error().message, "path contains a link or reparse point") << path;
  }
  // A folder where another file system is mounted counts as a link.
  struct MountedFs : FaultInjectingFileSystem {
    fs::path mount;
    std::expected<EntryStatus, IoError> status_of(const OpenedEntry& entry) const override {
      auto status = FaultInjectingFileSystem::status_of(entry);
      if (status) status->identity.device += 1;
      return status;
    }
  } mounted;
  auto mount = inspect_permanent_delete_target(base / "analysed" / "folder", testing::DeleterForTests(mounted));
  ASSERT_FALSE(mount);
  EXPECT_EQ(mount.error().message, kLinkRefused);
  EXPECT_EQ(snapshot_tree(base / "analysed"), before);
}

TEST_F(DeletionTargets, ASelectedFileMustBeTheOneTheScanSaw) {
  const fs::path file = base / "analysed" / "file.bin";
  struct Case {
    std::string name;
    std::function<void(PermanentDeleteCandidate&)> change;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"size", [](PermanentDeleteCandidate& c) { c.expected_bytes += 1; }, "the file changed after scanning"},
      {"time", [](PermanentDeleteCandidate& c) { *c.expected_modified_at_ms -= 1; }, "the file changed after scanning"},
      {"no time", [](PermanentDeleteCandidate& c) { c.expected_modified_at_ms.reset(); },
       "the file changed after scanning"},
      {"now a folder", [&](PermanentDeleteCandidate& c) { c.path = (base / "analysed" / "folder").string(); },
       "only regular files can be permanently deleted"},
  };
  for (const Case& c : cases) {
    PermanentDeleteCandidate request = candidate(file);
    c.change(request);
    auto result = delete_selected_file_permanently(request, safety);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), permanent_delete_refusal(c.refusal)) << c.name;
    EXPECT_TRUE(fs::exists(file));
  }

  auto deleted = delete_selected_file_permanently(candidate(file), safety);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(deleted->canonical_path, file);
  EXPECT_EQ(deleted->logical_bytes, 10U);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(DeletionTargets, ProtectedLocationsAreRefused) {
  // The temporary folder plays a volume root: its swap file and trash are the system's.
  const testing::DeleterForTests protecting(faults, pp::HostProtectionContext{{base}, {}, {}});
  write_file(base / "swapfile", "swap");
  auto swap = delete_selected_file_permanently(candidate(base / "swapfile"), protecting);
  ASSERT_FALSE(swap);
  EXPECT_EQ(swap.error().message, "Quillmere cannot process a protected system or application file");

  fs::create_directories(base / ".Trash-0");
  auto trash =
      delete_analysis_directory_child({base.string(), (base / ".Trash-0").string(), 0, 0, 0, true}, protecting);
  ASSERT_FALSE(trash);
  EXPECT_EQ(trash.error().message, "Quillmere cannot process a protected system or application item");
  EXPECT_TRUE(fs::exists(base / "swapfile"));
  EXPECT_TRUE(fs::exists(base / ".Trash-0"));
}

TEST(ProtectedLocationItself, VolumeRootsAndTheTableFoldersThemselvesButNotTheirContents) {
  pp::HostProtectionContext context;
  context.volume_roots = {"/", "/mnt/data"};
  context.home = "/home/ann";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/", true},
      {"/mnt/data", true},
      {"/tmp", true},
      {"/var/tmp", true},
      {"/var", true},
      {"/var/lib", true},
      {"/usr", true},
      {"/opt", true},
      {"/srv", true},
      {"/tmp/build", false},
      {"/var/cache", false},
      {"/var/lib/app", false},
      {"/usr/share", false},
      {"/home", true},
      {"/home/ann", true},
      {"/home/ann/Downloads", false},
      {"/mnt/data/films", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(is_protected_location_itself(path, context), expected) << path;
  }
}

TEST_F(DeletionTargets, AnAnalysisEntryMustStillBeADirectChildOfTheKindTheScanSaw) {
  const fs::path analysed = base / "analysed";
  struct Case {
    AnalysisEntryDeleteRequest request;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {entry(analysed / "folder" / "inner", true),
       "only direct children of the current analysis directory can be processed"},
      {entry(analysed, true), "only direct children of the current analysis directory can be processed"},
      {entry(analysed / "file.bin", true), "the item type changed after scanning"},
      {entry(analysed / "folder", false), "the item type changed after scanning"},
  };
  const auto before = snapshot_tree(base);
  for (const Case& c : cases) {
    auto result = delete_analysis_directory_child(c.request, safety);
    ASSERT_FALSE(result) << c.request.path;
    EXPECT_EQ(result.error(), permanent_delete_refusal(c.refusal)) << c.request.path;
  }
  EXPECT_EQ(snapshot_tree(base), before);

  // A success reports the scan's amounts, not a new measurement.
  auto deleted = delete_analysis_directory_child(entry(analysed / "folder", true), safety);
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(deleted->canonical_path, analysed / "folder");
  EXPECT_EQ(deleted->allocated_bytes, 4096U);
  EXPECT_EQ(deleted->file_count, 1U);
  EXPECT_FALSE(fs::exists(analysed / "folder"));
}

// Between validation and deletion, something else takes the item's place.
TEST_F(DeletionTargets, AnItemSwappedAfterValidationIsRefusedAndLeftAsFound) {
  const fs::path analysed = base / "analysed";
  // A folder replaced by a link to a folder elsewhere.
  faults.hook = [&](Step step, const fs::path& path, const fs::path&) -> std::optional<int> {
    if (step == Step::rename && path == analysed / "folder") {
      fs::rename(path, base / "moved-folder");
      fs::create_directory_symlink(base / "elsewhere", path);
    }
    return std::nullopt;
  };
  const auto elsewhere = snapshot_tree(base / "elsewhere");
  auto folder = delete_analysis_directory_child(entry(analysed / "folder", true), safety);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message,
            "the item was not deleted and was restored: the item was replaced before permanent deletion");
  EXPECT_EQ(folder.error().reason, CoreErrorReason::ItemChanged);
  EXPECT_TRUE(fs::is_symlink(analysed / "folder"));
  EXPECT_EQ(snapshot_tree(base / "elsewhere"), elsewhere);
  EXPECT_TRUE(fs::exists(base / "moved-folder" / "inner" / "x"));

  // A file replaced by another file of the same name.
  const fs::path file = analysed / "file.bin";
  faults.hook = [&](Step step, const fs::path& path, const fs::path&) -> std::optional<int> {
    if (step == Step::rename && path == file) {
      fs::remove(file);
      write_file(file, "another file");
    }
    return std::nullopt;
  };
  auto replaced = delete_selected_file_permanently(candidate(file), safety);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().reason, CoreErrorReason::ItemChanged);
  EXPECT_EQ(snapshot_tree(analysed)["file.bin"], "file:another file");
  EXPECT_TRUE(staging_folders_in(analysed).empty());
}

// A file system that leaves the inode number out of its answers gives no identity to compare:
// the item is refused before it moves, and one that loses it once moved is put back.
TEST_F(DeletionTargets, AnItemWithoutAnInodeNumberIsNeverDeleted) {
  struct NoInodeNumbers : FaultInjectingFileSystem {
    bool answers_inodes = false;
    std::expected<EntryStatus, IoError> status_of(const OpenedEntry& entry) const override {
      auto status = FaultInjectingFileSystem::status_of(entry);
      if (status && !answers_inodes) {
        status->identity.inode = 0;
        status->identity_known = false;
      }
      return status;
    }
  } no_inodes;
  const testing::DeleterForTests numbered(no_inodes);
  const fs::path analysed = base / "analysed";
  const auto before = snapshot_tree(base);

  auto file = delete_selected_file_permanently(candidate(analysed / "file.bin"), numbered);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), permanent_delete_refusal(std::string(kIdentityUnreadable)));
  auto folder = delete_analysis_directory_child(entry(analysed / "folder", true), numbered);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), permanent_delete_refusal(std::string(kIdentityUnreadable)));
  EXPECT_EQ(snapshot_tree(base), before);

  // Inspected while the numbers came, verified in staging after they stopped.
  no_inodes.answers_inodes = true;
  no_inodes.hook = [&](Step step, const fs::path&, const fs::path&) -> std::optional<int> {
    if (step == Step::rename) no_inodes.answers_inodes = false;
    return std::nullopt;
  };
  auto staged = delete_analysis_directory_child(entry(analysed / "folder", true), numbered);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message,
            "the item was not deleted and was restored: the item was replaced before permanent deletion");
  EXPECT_EQ(snapshot_tree(base), before);
  EXPECT_TRUE(staging_folders_in(analysed).empty());
}

class AnalysisEntryDelete : public DeletionTargets {
 protected:
  void SetUp() override {
    DeletionTargets::SetUp();
    area = std::make_unique<operations::testing::AreaServicesForTests>(base / "program", faults);
    analysis.cache = &cache;
    analysis.sessions = &sessions;
    analysis.protection = pp::HostProtectionContext{};
    context.cache = &cache;
    context.sessions = &sessions;
  }
  storage::analysis::StorageAnalysisResult analyse() {
    auto result = storage::analysis::analyze_path((base / "analysed").string(), true, {}, area->coordinator(), area->area().time(), analysis);
    EXPECT_TRUE(result) << result.error().diagnostic;
    return *result;
  }

  std::unique_ptr<operations::testing::AreaServicesForTests> area;
  storage::index::AnalysisIndexCache cache;
  storage::analysis::AnalysisResultSessionStore sessions;
  storage::analysis::AnalysisServiceContext analysis;
  AnalysisEntryDeleteContext context;
};

TEST_F(AnalysisEntryDelete, TheResultSessionAndTheCacheReflectTheDeletion) {
  const auto result = analyse();
  const std::string folder = (base / "analysed" / "folder").string();
  const auto entry =
      std::find_if(result.entries.begin(), result.entries.end(), [&](const auto& e) { return e.path == folder; });
  ASSERT_NE(entry, result.entries.end());

  auto deleted = delete_analysis_entry_permanently(result.scan_id, folder, context, area->area());
  ASSERT_TRUE(deleted) << deleted.error().diagnostic;
  EXPECT_EQ(deleted->removed_path, folder);
  EXPECT_EQ(deleted->released_bytes, entry->bytes);
  EXPECT_EQ(deleted->removed_file_count, 1U);
  EXPECT_FALSE(fs::exists(folder));

  const auto session = sessions.find(result.scan_id);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->entries.size(), result.entries.size() - 1);
  EXPECT_EQ(session->total_bytes, result.total_bytes - entry->bytes);
  EXPECT_FALSE(cache.directory_record(folder));

  // The entry is gone from the session: a second request touches nothing, and since it can never
  // succeed as sent, the page is not told to retry it.
  auto again = delete_analysis_entry_permanently(result.scan_id, folder, context, area->area());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, CoreErrorCode::InvalidInput);
  EXPECT_EQ(again.error().diagnostic, storage::analysis::kAnalysisItemNotInSession);

  auto unknown = delete_analysis_entry_permanently(result.scan_id + 1000, folder, context, area->area());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, CoreErrorCode::OperationFailed);
  EXPECT_EQ(unknown.error().diagnostic, storage::analysis::kAnalysisSessionExpired);
}

// An analysed chroot whose home is bound from the user's documents: the bind
// mount shares the disk's device number. The deletion is refused before
// anything is removed, and the documents stay.
TEST_F(AnalysisEntryDelete, AFolderHoldingABindMountIsRefusedBeforeAnythingIsRemoved) {
  write_file(base / "docs" / "thesis.odt", "the only copy");
  write_file(base / "analysed" / "chroot" / "bin" / "sh", "shell");
  fs::create_directories(base / "analysed" / "chroot" / "home");
  const auto result = analyse();
  const std::string chroot = (base / "analysed" / "chroot").string();
  test_support::BindMount home(base / "docs", base / "analysed" / "chroot" / "home");
  if (!home.failure().empty()) GTEST_SKIP() << home.failure();

  auto refused = delete_analysis_entry_permanently(result.scan_id, chroot, context, area->area());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic, kMountInsideRefused);
  EXPECT_EQ(refused.error().refusal, DeleteRefusal::mounted_file_system);
  EXPECT_TRUE(fs::exists(base / "docs" / "thesis.odt"));
  EXPECT_TRUE(fs::exists(base / "analysed" / "chroot" / "bin" / "sh"));
  EXPECT_TRUE(staging_folders_in(base / "analysed").empty());
}

TEST_F(AnalysisEntryDelete, APartialFailureEmptiesTheCacheAndKeepsTheSession) {
  write_file(base / "analysed" / "folder" / "a-first", "1");
  const auto result = analyse();
  ASSERT_FALSE(cache.cached_roots().empty());
  const std::string folder = (base / "analysed" / "folder").string();
  faults.hook = [](Step step, const fs::path& path, const fs::path&) -> std::optional<int> {
    return step == Step::remove && path.filename() == "inner" ? std::optional(EACCES) : std::nullopt;
  };
  auto failed = delete_analysis_entry_permanently(result.scan_id, folder, context, area->area());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, CoreErrorCode::OperationFailed);
  EXPECT_EQ(failed.error().mutation_state, shared::error::MutationState::NotAttempted);
  EXPECT_EQ(failed.error().reason, CoreErrorReason::AccessDeniedOrBusy);
  EXPECT_TRUE(failed.error().diagnostic.starts_with("the item was partially deleted")) << failed.error().diagnostic;
  EXPECT_TRUE(cache.cached_roots().empty());
  EXPECT_TRUE(fs::exists(base / "analysed" / "folder" / "inner"));
  EXPECT_EQ(sessions.find(result.scan_id)->entries, result.entries);
}

TEST_F(AnalysisEntryDelete, ASelectedFileThatChangedFailsAloneAndTheBatchIsRecorded) {
  std::vector<PermanentDeleteCandidate> candidates;
  for (const std::string name : {"one", "two", "three"}) {
    write_file(base / "analysed" / name, name);
    candidates.push_back(candidate(base / "analysed" / name));
  }
  candidates[1].expected_bytes += 1;  // "two" changed since the scan
  std::vector<std::string> session_removed;
  SelectedFilesDeleteContext files{&cache, std::nullopt};
  const auto saved = [this] { return area->history().list_records().value(); };
  SelectedFilesBatch batch{
      9, candidates, 12288, history::FileCleanupKind::large_files,
      [&](const std::vector<std::string>& removed) -> std::expected<void, shared::error::CoreError> {
        session_removed = removed;
        return {};
      }};
  auto result = delete_selected_files(batch, files, area->area());
  ASSERT_TRUE(result) << result.error().diagnostic;
  EXPECT_EQ(result->removed_paths, (std::vector<std::string>{candidates[0].path, candidates[2].path}));
  ASSERT_EQ(result->failed.size(), 1U);
  EXPECT_EQ(result->failed[0].path, candidates[1].path);
  EXPECT_EQ(result->failed[0].message, "the file changed after scanning");
  EXPECT_GT(result->released_bytes, 0U);
  EXPECT_EQ(session_removed, result->removed_paths);
  EXPECT_TRUE(fs::exists(candidates[1].path));
  EXPECT_FALSE(fs::exists(candidates[0].path));

  const auto records = saved();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_TRUE(records[0].operation_id.starts_with("large-file-cleanup-")) << records[0].operation_id;
  EXPECT_EQ(records[0].category, history::OperationCategory::largeFileCleanup);
  EXPECT_EQ(records[0].failed_item_count, 1U);
  // Expected is the space the result showed on disk, not the files' lengths.
  EXPECT_EQ(records[0].expected_bytes, 12288U);

  // A session that cannot be corrected fails the batch, after the history was written.
  write_file(base / "analysed" / "four", "four");
  batch.candidates = {candidate(base / "analysed" / "four")};
  batch.update_session = [](const std::vector<std::string>&) -> std::expected<void, shared::error::CoreError> {
    return std::unexpected(shared::error::make_core_error(shared::error::CoreErrorCode::OperationFailed,
                                                          "the large-file result session is unavailable"));
  };
  auto failed = delete_selected_files(batch, files, area->area());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().diagnostic, "the large-file result session is unavailable");
  EXPECT_EQ(saved().size(), 2U);
}

}  // namespace
}  // namespace quillmere::core::filesystem::permanent_delete
