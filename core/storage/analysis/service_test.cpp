#include "core/storage/analysis/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/filesystem/scan_log.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/progress/scan_progress_tracker.h"
#include "core/storage/analysis/session.h"
#include "core/storage/index/analysis_cache.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::storage::analysis {
namespace {

namespace fs = std::filesystem;
using shared::error::CoreErrorCode;

class AnalysisService : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(base / "runtime");
    fs::create_directories(base / "tree");
    root = fs::canonical(base / "tree").string();
    coordinator = std::make_unique<shared::operations::OperationCoordinator>(
        base / "runtime", platform::host::testing::ClockForTests{}.steady());
    context.cache = &cache;
    context.sessions = &sessions;
    context.emit_progress = [this](const shared::progress::ScanProgressEvent&) { ++events; };
    context.protection = shared::protected_paths::HostProtectionContext{};
  }
  void file(const std::string& rel, std::size_t size) {
    fs::create_directories((fs::path(root) / rel).parent_path());
    std::ofstream(fs::path(root) / rel) << std::string(size, 'q');
  }
  bool logged_prefix(std::string_view prefix) const {
    const auto lines = capture.messages();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }

  test_support::TempFolder folder;
  fs::path base = folder.path();
  std::string root;
  std::unique_ptr<shared::operations::OperationCoordinator> coordinator;
  platform::host::testing::ClockForTests clock_;
  index::AnalysisIndexCache cache;
  AnalysisResultSessionStore sessions;
  AnalysisServiceContext context;
  std::atomic<int> events{0};
  test_support::LogCapture capture;
};

std::uint64_t allocated(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

TEST_F(AnalysisService, AFreshAnalysisSumsTheTreeAndListsTheLargestChildren) {
  std::uint64_t expected = 0;
  for (int i = 0; i < 90; ++i) file("many/f" + std::to_string(i), 10);
  file("big/deep/x", 1000000);
  file("loose", 9000);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) expected += allocated(e.path());
  }
  const auto result = run_analysis_scan(root, false, {}, *coordinator, clock_.clock(), context);
  ASSERT_TRUE(result) << result.error().diagnostic;
  EXPECT_EQ(result->total_bytes, expected);
  EXPECT_EQ(result->skipped_count, 0U);
  EXPECT_EQ(result->root, root);
  EXPECT_EQ(result->file_count, 92U);
  ASSERT_EQ(result->entries.size(), 3U);
  EXPECT_EQ(result->entries[0].path, root + "/big");
  EXPECT_EQ(result->entries[0].file_count, 1U);
  EXPECT_TRUE(result->entries[0].content_fingerprint);
  EXPECT_EQ(result->entries[0].logical_bytes, 1000000U);
  EXPECT_GT(events.load(), 0);
  EXPECT_TRUE(logged_prefix("analysis_scan_started operation_id="));
  EXPECT_TRUE(logged_prefix("analysis_scan_finished operation_id="));

  // A folder inside the analysed root comes from the cache: no event, no scan.
  events = 0;
  capture.clear();
  const auto cached = run_analysis_scan(root + "/many", false, {}, *coordinator, clock_.clock(), context);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->entries.size(), 80U);
  // The counts cover every child, the ten the listing leaves out included.
  EXPECT_EQ(cached->child_count, 90U);
  EXPECT_EQ(cached->file_count, 90U);
  EXPECT_EQ(cached->scanned_at_ms, result->scanned_at_ms);
  EXPECT_EQ(events.load(), 0);
  EXPECT_FALSE(logged_prefix("analysis_scan_finished"));
  // Asking for a refresh always scans.
  const auto fresh = run_analysis_scan(root + "/many", true, {}, *coordinator, clock_.clock(), context);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->file_count, 90U);
  EXPECT_GT(events.load(), 0);
}

// The user folders are measured like any folder; what a volume keeps for
// itself is skipped, at the volume's root however deep that lies.
TEST_F(AnalysisService, VolumeMetadataIsSkippedAtAnyDepthAndUserFoldersAreMeasured) {
  file("Documents/secret", 100);
  file("a/b/c/Music/song", 100);
  file("a/b/c/other", 100);
  file("lost+found/x", 100);
  file("a/b/c/.Trash-1000/files/y", 100);
  context.protection->home = root;
  context.protection->user_folders = {root + "/Documents", root + "/a/b/c/Music"};
  context.protection->volume_roots = {root, root + "/a/b/c"};
  const auto result = run_analysis_scan(root, true, {}, *coordinator, clock_.clock(), context);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->skipped_count, 2U);  // the two volume folders
  const fs::path base_path(root);
  EXPECT_EQ(result->total_bytes, allocated(base_path / "Documents/secret") + allocated(base_path / "a/b/c/Music/song") +
                                     allocated(base_path / "a/b/c/other"));
}

TEST_F(AnalysisService, ExclusionsPruneTheScanAndCanRefuseTheRoot) {
  file("keep/a", 5000);
  file("drop/b", 90000);
  const auto result = run_analysis_scan(root, false, {root + "/drop"}, *coordinator, clock_.clock(), context);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->entries.size(), 1U);
  EXPECT_EQ(result->entries[0].path, root + "/keep");
  EXPECT_EQ(result->total_bytes, allocated(fs::path(root) / "keep/a"));

  for (const auto& excluded : {root, fs::path(root).parent_path().string()}) {
    const auto refused = run_analysis_scan(root, false, {excluded}, *coordinator, clock_.clock(), context);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, CoreErrorCode::InvalidInput);
    EXPECT_EQ(refused.error().reason, shared::error::CoreErrorReason::AnalysisRootExcluded);
    EXPECT_EQ(refused.error().diagnostic, "the analysis root is excluded by scan preferences");
  }
  EXPECT_TRUE(logged_prefix("analysis_scan_root_excluded operation_id="));
}

TEST_F(AnalysisService, RootsThatCannotBeAnalysed) {
  file("plain", 1);
  fs::create_directory_symlink(root, base / "link");
  struct Case {
    std::string path;
    CoreErrorCode code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {root + "/plain", CoreErrorCode::InvalidInput, "the analysis root must be a directory"},
      {(base / "link").string(), CoreErrorCode::OperationFailed, "path contains a link or reparse point"},
  };
  for (const auto& c : cases) {
    const auto r = run_analysis_scan(c.path, false, {}, *coordinator, clock_.clock(), context);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().diagnostic, c.text);
  }
}

TEST_F(AnalysisService, ASecondAnalysisIsBusyAndCancellationStopsTheScan) {
  for (int i = 0; i < 200; ++i) file("d" + std::to_string(i) + "/x/y", 10);
  {
    auto running = coordinator->begin_operation(shared::operations::OperationKind::analysis);
    ASSERT_TRUE(running);
    const auto busy = run_analysis_scan(root, false, {}, *coordinator, clock_.clock(), context);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, CoreErrorCode::OperationBusy);
  }
  context.emit_progress = [this](const shared::progress::ScanProgressEvent&) { cancel_analysis(*coordinator); };
  const auto cancelled = run_analysis_scan(root, true, {}, *coordinator, clock_.clock(), context);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, CoreErrorCode::OperationCancelled);
  EXPECT_EQ(cancelled.error().diagnostic, "operation cancelled");
}

TEST_F(AnalysisService, AVolumeFastPathAnswersOrFallsBack) {
  file("walked", 10);
  // Completed: its index is the result, no walk happens.
  context.platform_layout = [](const std::string& r, std::uint64_t at, const filesystem::FilesystemChangeToken&,
                               shared::progress::ScanProgressTracker&, std::stop_token,
                               const std::vector<std::string>&) -> PlatformLayoutOutcome {
    PlatformLayoutCompleted done;
    done.root_record = {777, 700, 7, 0, at, std::nullopt};
    done.index.directories.insert(r, done.root_record);
    done.summary.strategy = "test_layout";
    return done;
  };
  auto fast = run_analysis_scan(root, true, {}, *coordinator, clock_.clock(), context);
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->total_bytes, 777U);
  EXPECT_TRUE(logged_prefix("analysis_fast_scan_finished operation_id="));

  // Fell back with a reason: logged, then the tree is walked.
  context.platform_layout = [](auto&&...) -> PlatformLayoutOutcome {
    return PlatformLayoutUnavailable{"journal_unreadable: detail"};
  };
  auto walked = run_analysis_scan(root, true, {}, *coordinator, clock_.clock(), context);
  ASSERT_TRUE(walked);
  EXPECT_EQ(walked->total_bytes, allocated(fs::path(root) / "walked"));
  const auto lines = capture.messages();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("reason=fast_scan_failed error=journal_unreadable: detail") != std::string::npos;
  }));

  context.platform_layout = [](auto&&...) -> PlatformLayoutOutcome { return PlatformLayoutCancelled{}; };
  EXPECT_EQ(run_analysis_scan(root, true, {}, *coordinator, clock_.clock(), context).error().code, CoreErrorCode::OperationCancelled);
  context.platform_layout = [](auto&&...) -> PlatformLayoutOutcome { return PlatformLayoutFailed{"broken stream"}; };
  const auto failed = run_analysis_scan(root, true, {}, *coordinator, clock_.clock(), context);
  EXPECT_EQ(failed.error().code, CoreErrorCode::OperationFailed);
  EXPECT_EQ(failed.error().diagnostic, "broken stream");
}

TEST_F(AnalysisService, AnalysePathStoresASession) {
  file("a", 10);
  const auto first = analyze_path(root, true, {}, *coordinator, clock_.clock(), context);
  const auto second = analyze_path(root, true, {}, *coordinator, clock_.clock(), context);
  ASSERT_TRUE(first && second);
  EXPECT_LT(first->scan_id, second->scan_id);
  EXPECT_EQ(sessions.resolve(first->scan_id, root + "/a").error().diagnostic, kAnalysisSessionExpired);
  EXPECT_EQ(sessions.resolve(second->scan_id, root + "/a")->bytes, second->entries[0].bytes);
}

TEST(AnalysisRoot, BlankMeansTheSystemDrive) {
  EXPECT_EQ(analysis_root_or_system_drive(std::nullopt), "/");
  EXPECT_EQ(analysis_root_or_system_drive(" \t\u3000"), "/");
  EXPECT_EQ(analysis_root_or_system_drive(" /data "), " /data ");
}

class DirectoryFilter : public AnalysisService {};

TEST_F(DirectoryFilter, AcceptsPlainFoldersAndCountsTheRest) {
  file("plain", 1);
  fs::create_directories(fs::path(root) / "folder");
  fs::create_directory_symlink(fs::path(root) / "folder", fs::path(root) / "link");
  const std::string folder = root + "/folder";
  const auto outcome = resolve_directory_entries(
      {"  ", " " + folder + " ", folder + "/", folder, root + "/plain", root + "/link", root + "/missing", "relative"});
  ASSERT_EQ(outcome.result.directories.size(), 3U);
  EXPECT_EQ(outcome.result.directories[0], (FilteredDirectory{" " + folder + " ", folder}));
  EXPECT_EQ(outcome.result.directories[1].path, folder);
  EXPECT_EQ(outcome.result.directories[2].path, folder);
  EXPECT_EQ(outcome.result.redirected_count, 0U);
  EXPECT_EQ(outcome.result.rejected_count, 5U);
  EXPECT_EQ(outcome.rejection_reasons.at("emptyPath"), 1U);
  EXPECT_EQ(outcome.error_details.size(), 3U);
  EXPECT_EQ(outcome.result.schema_version, 1U);
}

TEST_F(DirectoryFilter, SixtyFivePathsAreRefusedBeforeAnyIsExamined) {
  EXPECT_TRUE(filter_directory_paths(std::vector<std::string>(64, root), clock_.clock()));
  const auto refused = filter_directory_paths(std::vector<std::string>(65, root), clock_.clock());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, CoreErrorCode::InvalidInput);
  EXPECT_TRUE(
      logged_prefix("directory_entries_rejected reason=request_limit_exceeded requested_count=65 maximum_count=64"));
  const auto empty = filter_directory_paths({}, clock_.clock());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->directories.empty());
}

TEST(DiskListing, ListsThisMachinesVolumesAndTheSystemDisk) {
  const auto disks = list_disks();
  ASSERT_TRUE(disks) << disks.error().diagnostic;
  ASSERT_FALSE(disks->empty());
  const auto system = get_system_disk();
  ASSERT_TRUE(system);
  EXPECT_EQ(system->mount_point, "/");
  // Blocks reserved for the super-user are neither used nor available.
  EXPECT_LE(system->used_bytes + system->available_bytes, system->total_bytes);
  EXPECT_EQ((*disks)[0].mount_point, "/");
}

}  // namespace
}  // namespace quillmere::core::storage::analysis
