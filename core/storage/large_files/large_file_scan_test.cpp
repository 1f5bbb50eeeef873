#include "core/storage/large_files/large_file_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/progress/scan_progress_tracker.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/allocated_file.h"
#include "test_support/host_fixtures.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::storage::large_files {
namespace {

namespace fs = std::filesystem;
namespace host = quillmere::platform::host;
using shared::error::CoreErrorCode;
using shared::error::CoreErrorReason;

constexpr std::uint64_t kFloor = kLargeFileCandidateFloorBytes;

// `allocated` bytes reserved on disk (without writing them) and `logical` bytes long.
void make_file(const fs::path& path, std::uint64_t logical, std::uint64_t allocated) {
  ASSERT_TRUE(test_support::write_allocated_file(path, logical, allocated)) << path;
}

void link_file(const std::string& existing, const std::string& link) {
  fs::create_directories(fs::path(link).parent_path());
  fs::create_hard_link(existing, link);
}

std::vector<std::string> paths_of(const std::vector<analysis::LargeFileEntry>& entries) {
  std::vector<std::string> paths;
  for (const auto& e : entries) paths.push_back(e.path);
  return paths;
}

class LargeFileScanTest : public ::testing::Test {
 protected:
  test_support::TempFolder runtime_{"quillmere-large-runtime"};
  test_support::TempFolder tree_{"quillmere-large-tree"};
  shared::operations::OperationCoordinator coordinator_{runtime_.path(),
                                                        platform::host::testing::ClockForTests{}.steady()};
  platform::host::testing::ClockForTests clock_;
  LargeFileScanContext context_{{}, shared::protected_paths::HostProtectionContext{}, {}, std::nullopt};

  std::string at(std::string_view relative) const { return (tree_.path() / relative).string(); }

  std::expected<LargeFileScanOutput, shared::error::CoreError> scan(
      std::vector<std::string> roots, LargeFileScanMode mode = LargeFileScanMode::complete,
      std::vector<std::string> excluded = {}, std::uint64_t minimum = 1000) {
    return run_large_file_scan(roots, minimum, mode, excluded, coordinator_, clock_.clock(), context_);
  }
};

TEST_F(LargeFileScanTest, RootsAreCheckedCanonicalDeduplicatedAndSorted) {
  fs::create_directories(tree_.path() / "b");
  fs::create_directories(tree_.path() / "a");
  tree_.write("file.txt", "x");
  fs::create_symlink(tree_.path() / "a", tree_.path() / "link");
  struct Case {
    std::vector<std::string> requested;
    std::string expected_error;  // empty: success
  };
  const std::vector<Case> cases = {
      {{}, "at least one large-file scan root is required"},
      {{"   "}, "large-file scan roots must be absolute directories"},
      {{"relative/dir"}, "large-file scan roots must be absolute directories"},
      {{at("missing")}, "invalid large-file scan root path=" + at("missing") + " error="},
      {{at("file.txt")}, "large-file scan root is not a directory: " + at("file.txt")},
      {{at("link")}, "invalid large-file scan root path=" + at("link") + " error="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected_error);
    const auto roots = resolve_large_file_scan_roots(c.requested);
    ASSERT_FALSE(roots.has_value());
    EXPECT_EQ(roots.error().code, CoreErrorCode::InvalidInput);
    EXPECT_TRUE(roots.error().diagnostic.starts_with(c.expected_error)) << roots.error().diagnostic;
  }
  const auto roots = resolve_large_file_scan_roots({at("b"), at("a") + "/", at("b/."), at("a")});
  ASSERT_TRUE(roots.has_value());
  EXPECT_EQ(*roots, (std::vector<std::string>{at("a"), at("b")}));
}

TEST_F(LargeFileScanTest, KeepsFilesFromTheFloorBySizeOnDiskWhateverTheMinimum) {
  make_file(at("exact.bin"), kFloor, kFloor);
  // Long enough, but holes keep it below the floor on disk.
  make_file(at("short-on-disk.bin"), kFloor, kFloor - 65536);
  make_file(at("sparse.bin"), 4 * kFloor, 0);
  make_file(at("small.bin"), 4096, 4096);
  link_file(at("exact.bin"), at("nested/second-name.bin"));

  const auto result = scan({tree_.path().string()}, LargeFileScanMode::complete, {}, 1000);
  ASSERT_TRUE(result.has_value()) << result.error().diagnostic;
  // Hard links are two names, each listed: the list answers "which paths", like find does.
  EXPECT_EQ(paths_of(result->candidates), (std::vector<std::string>{at("exact.bin"), at("nested/second-name.bin")}));
  EXPECT_EQ(result->candidates[0].bytes, kFloor);
  EXPECT_EQ(result->requested_minimum_bytes, 1000u);
  EXPECT_EQ(result->stats.strategy, kLargeFileStrategyWalk);
  EXPECT_EQ(result->stats.scan_path, kLargeFileScanPathUsed);
  EXPECT_EQ(result->display_roots, std::vector<std::string>{tree_.path().string()});
}

// The finished line counts what the result keeps at the requested minimum,
// not every candidate of the floor.
TEST_F(LargeFileScanTest, TheFinishedLineCountsTheResultAtTheRequestedMinimum) {
  make_file(at("floor.bin"), kFloor, kFloor);
  make_file(at("big.bin"), 3 * kFloor, 3 * kFloor);
  test_support::LogCapture logs;
  const auto result = scan({tree_.path().string()}, LargeFileScanMode::complete, {}, 2 * kFloor);
  ASSERT_TRUE(result.has_value()) << result.error().diagnostic;
  EXPECT_EQ(result->candidates.size(), 2U);
  const auto finished = logs.events("large_file_scan_finished");
  ASSERT_EQ(finished.size(), 1U);
  EXPECT_NE(finished[0].find(" root_count=1 mode=complete strategy="), std::string::npos) << finished[0];
  EXPECT_NE(finished[0].find(" total_count=1 returned_count=1 skipped_count=0 elapsed_ms="), std::string::npos)
      << finished[0];
}

TEST_F(LargeFileScanTest, NestedRootsAreMeasuredOnceAndExcludedRootsArePruned) {
  make_file(at("outer.bin"), kFloor, kFloor);
  link_file(at("outer.bin"), at("inner/inner.bin"));
  link_file(at("outer.bin"), at("other/other.bin"));
  test_support::LogCapture logs;
  const auto result = scan({at("inner"), tree_.path().string()}, LargeFileScanMode::quick, {at("other")});
  ASSERT_TRUE(result.has_value()) << result.error().diagnostic;
  // The outer root comes first (path order) and leaves the inner one to its own turn.
  EXPECT_EQ(paths_of(result->candidates), (std::vector<std::string>{at("outer.bin"), at("inner/inner.bin")}));
  const auto started = logs.events("large_file_scan_started");
  ASSERT_EQ(started.size(), 2u);
  EXPECT_TRUE(started[0].starts_with("large_file_scan_started delegated_roots=1 root_index=0 root_count=2"));

  const auto pruned = scan({at("other")}, LargeFileScanMode::quick, {at("other")});
  ASSERT_TRUE(pruned.has_value()) << pruned.error().diagnostic;
  EXPECT_TRUE(pruned->candidates.empty());
  EXPECT_EQ(pruned->stats.strategy, kLargeFileLabelExcludedRoot);
  EXPECT_EQ(logs.events("large_file_scan_root_excluded").size(), 1u);
}

// What the walk finds and skips: protected directories left unentered, a
// protected file counted only when large, a link skipped and never followed,
// an excluded folder leaving no trace.
TEST_F(LargeFileScanTest, TheParallelWalkFindsAndSkipsWhatTheScanMust) {
  make_file(at("big.bin"), kFloor, kFloor);
  for (const char* folder : {"a", "b", "c/d", "c/e/f"}) link_file(at("big.bin"), at(std::string(folder) + "/big.bin"));
  make_file(at("c/small.bin"), 4096, 4096);
  // Blocks reserved past its short length: not a candidate by its length.
  ASSERT_TRUE(test_support::write_file_with_blocks_past_end(at("c/kept-size.bin"), 4096, kFloor + 65536));
  link_file(at("big.bin"), at("Documents/big.bin"));   // a user folder: walked like any other
  link_file(at("big.bin"), at("lost+found/big.bin"));  // volume metadata: not entered
  link_file(at("big.bin"), at("swapfile"));            // a large protected file
  make_file(at("swap"), 4096, 4096);                   // a small protected file: not counted
  link_file(at("big.bin"), at("sub/swapfile"));        // protected only at a volume root
  link_file(at("big.bin"), at("excluded/big.bin"));
  fs::create_symlink(at("a"), at("link-to-a"));
  context_.protection = shared::protected_paths::HostProtectionContext{{tree_.path()}, {}, {at("Documents")}};

  const auto walked = scan({tree_.path().string()}, LargeFileScanMode::quick, {at("excluded")});
  ASSERT_TRUE(walked.has_value()) << walked.error().diagnostic;

  const std::vector<std::string> expected = {at("Documents/big.bin"), at("a/big.bin"),   at("b/big.bin"),
                                             at("big.bin"),           at("c/d/big.bin"), at("c/e/f/big.bin"),
                                             at("sub/swapfile")};
  EXPECT_EQ(paths_of(walked->candidates), expected);
  // lost+found, the large swapfile and the link.
  EXPECT_EQ(walked->skipped_count, 3u);
  EXPECT_EQ(walked->stats.strategy, kLargeFileStrategyWalk);
  // Offered to the consumer: those seven and the large swapfile, which it skips.
  EXPECT_EQ(walked->stats.candidate_count, 8u);
  // The root, Documents, a, b, c, c/d, c/e, c/e/f and sub.
  EXPECT_EQ(walked->stats.native_directory_reads, 9u);
}

// A folder the walk cannot list is counted as skipped and kept among the
// skipped entries with its reason; the files beside it are still found.
TEST_F(LargeFileScanTest, AFolderTheWalkCannotListIsSkippedWithItsReason) {
  make_file(at("open/big.bin"), kFloor, kFloor);
  link_file(at("open/big.bin"), at("locked/big.bin"));
  fs::permissions(tree_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(at("locked"), fs::perms::none);
  filesystem::SkippedEntryLog skipped;
  LargeFileRootScanRequest request;
  request.root = tree_.path().string();
  request.skipped_entries = &skipped;
  const test_support::UnprivilegedUser nobody;
  ASSERT_TRUE(nobody.active());
  auto outcome = scan_large_files_with_platform(request, platform::host::testing::ClockForTests{}.clock());
  auto* completed = std::get_if<LargeFileRootScanCompleted>(&outcome);
  ASSERT_NE(completed, nullptr);
  EXPECT_EQ(completed->valid_count, 1u);
  EXPECT_TRUE(completed->index.large_files.contains(at("open/big.bin")));
  EXPECT_EQ(completed->root_record.skipped_count, 1u);
  EXPECT_EQ(skipped.take(),
            (std::vector<filesystem::SkippedEntry>{{at("locked"), filesystem::SkipReason::unreadable}}));
}

// A root that stops being a listable directory after it was checked is the
// walk's failure (a quick scan ends, a complete one walks it), not an empty
// root, whether or not a listing declined it first.
TEST_F(LargeFileScanTest, ARootThatCannotBeListedIsUnavailableToTheWalk) {
  make_file(at("not-a-folder"), 4096, 4096);
  LargeFileRootScanRequest request;
  request.root = at("not-a-folder");
  const auto walked = scan_large_files_with_platform(request, platform::host::testing::ClockForTests{}.clock());
  request.producer = [](const host::LargeFileCandidateRequest&, const host::LargeFileCandidateSink&) {
    return LargeFileCandidateAnswer{std::nullopt};
  };
  const auto declined = scan_large_files_with_platform(request, platform::host::testing::ClockForTests{}.clock());
  for (const auto* outcome : {&walked, &declined}) {
    ASSERT_TRUE(std::holds_alternative<LargeFileRootScanUnavailable>(*outcome));
    EXPECT_EQ(std::get<LargeFileRootScanUnavailable>(*outcome).reason,
              "scan_root_enumeration_failed error_kind=NotADirectory os_error=Some(20)");
  }
}

TEST_F(LargeFileScanTest, ACancelledWalkFailsTheRootAsCancelled) {
  make_file(at("a/big.bin"), kFloor, kFloor);
  std::stop_source stop;
  stop.request_stop();
  LargeFileRootScanRequest request;
  request.root = tree_.path().string();
  request.cancel = stop.get_token();
  const auto outcome = scan_large_files_with_platform(request, platform::host::testing::ClockForTests{}.clock());
  ASSERT_TRUE(std::holds_alternative<LargeFileRootScanFailed>(outcome));
  EXPECT_EQ(std::get<LargeFileRootScanFailed>(outcome).text, "operation cancelled");
  EXPECT_TRUE(std::get<LargeFileRootScanFailed>(outcome).cancelled);
}

// The walk every root takes without a volume listing: a cancel once it has begun answers as a
// cancel, not as a scan that failed.
TEST_F(LargeFileScanTest, CancellingWhileARootIsWalkedAnswersCancelled) {
  make_file(at("a/big.bin"), kFloor, kFloor);
  context_.emit_progress = [&](const shared::progress::ScanProgressEvent&) { cancel_large_file_scan(coordinator_); };
  const auto result = scan({tree_.path().string()});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, CoreErrorCode::OperationCancelled) << result.error().diagnostic;
  EXPECT_EQ(result.error().diagnostic, "operation cancelled");
}

TEST_F(LargeFileScanTest, AFailedListingEndsAQuickScanAndIsWalkedInACompleteOne) {
  make_file(at("a/big.bin"), kFloor, kFloor);
  make_file(at("b/big.bin"), kFloor, kFloor);
  // The listing fails for root b only, and leaves root a to the walk.
  context_.producer = [&](const host::LargeFileCandidateRequest& request,
                          const host::LargeFileCandidateSink&) -> LargeFileCandidateAnswer {
    if (request.root == at("b")) return std::unexpected(host::LargeFileCandidatesFailed{"listing broke"});
    return std::nullopt;
  };
  test_support::LogCapture logs;
  const auto quick = scan({at("a"), at("b")}, LargeFileScanMode::quick);
  ASSERT_FALSE(quick.has_value());
  EXPECT_EQ(quick.error().code, CoreErrorCode::OperationFailed);
  EXPECT_EQ(quick.error().reason, CoreErrorReason::QuickScanUnavailable);
  EXPECT_EQ(quick.error().diagnostic, "quick large-file scan unavailable");

  const auto complete = scan({at("a"), at("b")}, LargeFileScanMode::complete);
  ASSERT_TRUE(complete.has_value()) << complete.error().diagnostic;
  EXPECT_EQ(paths_of(complete->candidates), (std::vector<std::string>{at("a/big.bin"), at("b/big.bin")}));
  EXPECT_EQ(complete->stats.strategy, kLargeFileLabelMixed);
  EXPECT_EQ(complete->stats.fallback_reason, std::optional<std::string>(kLargeFileFallbackNativeFailed));
  const auto fallback = logs.events("large_file_complete_scan_fallback");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_NE(fallback[0].find("reason=native_failed error=listing broke"), std::string::npos);
}

TEST_F(LargeFileScanTest, AnEmptyRootInQuickModeIsAnEmptyResult) {
  fs::create_directories(tree_.path() / "empty");
  const auto result = scan({at("empty")}, LargeFileScanMode::quick);
  ASSERT_TRUE(result.has_value()) << result.error().diagnostic;
  EXPECT_TRUE(result->candidates.empty());
  EXPECT_EQ(result->stats.scan_path, kLargeFileScanPathUsed);
}

TEST_F(LargeFileScanTest, CancellingDuringARootDiscardsTheScan) {
  make_file(at("big.bin"), kFloor, kFloor);
  context_.producer = [&](const host::LargeFileCandidateRequest&,
                          const host::LargeFileCandidateSink& sink) -> LargeFileCandidateAnswer {
    cancel_large_file_scan(coordinator_);
    // The consumer refuses once cancelled, and the producer's own text is dropped for the cancellation.
    if (auto delivered = sink(at("big.bin")); !delivered) {
      return std::unexpected(host::LargeFileCandidateSinkFailed{delivered.error()});
    }
    return host::LargeFileCandidateSummary{};
  };
  const auto result = scan({tree_.path().string()});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, CoreErrorCode::OperationCancelled);
}

TEST(LargeFileCandidateSink, CountsEachQualifyingFileOnceAndSkipsWhatItCannotMeasure) {
  test_support::TempFolder folder;
  const std::string root = folder.path().string();
  make_file(folder.path() / "big.bin", 8192, 8192);
  make_file(folder.path() / "small.bin", 100, 0);
  make_file(folder.path() / "protected.bin", 8192, 8192);
  fs::create_directories(folder.path() / "dir");
  std::vector<shared::progress::ScanProgressEvent> events;
  auto tracker = shared::progress::new_scan_progress_tracker(
      7, [&](const shared::progress::ScanProgressEvent& e) { events.push_back(e); }, 1, platform::host::testing::ClockForTests{}.clock());
  auto context = new_large_file_candidate_context(
      root, 4096, 123, tracker.get(), {}, true, {},
      [&](std::string_view path) { return path == (folder.path() / "protected.bin").string(); });
  ASSERT_TRUE(context.has_value());
  filesystem::InMemoryIndex index;
  for (const auto& path : {root + "/big.bin", root + "/big.bin", root + "/small.bin", root + "/protected.bin",
                           root + "/dir", root + "/gone.bin", std::string("/elsewhere/file.bin")}) {
    ASSERT_TRUE(accept_large_file_candidate(*context, index, path).has_value()) << path;
  }
  EXPECT_EQ(context->valid_count, 1u);
  EXPECT_EQ(context->root_totals.file_count, 1u);
  EXPECT_EQ(context->root_totals.allocated_bytes, 8192u);
  // protected, the directory, the vanished file and the path outside the root
  EXPECT_EQ(context->root_totals.skipped_count, 4u);
  EXPECT_TRUE(index.large_files.contains(root + "/big.bin"));
  EXPECT_EQ(tracker->snapshot(shared::progress::ScanProgressStage::analyzing, root).items_scanned, 1u);

  const auto missing = new_large_file_candidate_context(root + "/none", 1, 0, nullptr, {}, false, {}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().diagnostic.starts_with("failed to read scan-root metadata: "));
}

TEST(LargeFileRootStats, LabelsTurnMixedCountersAddAndThePeakIsTheLargest) {
  LargeFileRootStats folded;
  merge_large_file_root_stats(folded, {"s1", "used", 2, 3, 4, 4, 1, 10, 11, std::nullopt});
  merge_large_file_root_stats(folded, {"s1", "genericTraversal", 1, 1, 1, 1, 0, 1, 1, "native_failed"});
  EXPECT_EQ(folded, (LargeFileRootStats{"s1", "mixed", 3, 4, 5, 5, 1, 11, 12, "native_failed"}));
  merge_large_file_root_stats(folded, {"s2", "mixed", 0, 0, 0, 0, 3, 0, 0, "other"});
  EXPECT_EQ(folded.strategy, "mixed");
  EXPECT_EQ(folded.peak_in_flight_candidates, 3u);
  EXPECT_EQ(folded.fallback_reason, std::optional<std::string>("native_failed"));
}

}  // namespace
}  // namespace quillmere::core::storage::large_files
