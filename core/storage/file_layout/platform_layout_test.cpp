#include "core/storage/file_layout/platform_layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string_view>

#include "core/filesystem/scan_log.h"
#include "core/filesystem/storage_traversal.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/progress/scan_progress_tracker.h"
#include "core/storage/analysis/scan_protection.h"
#include "core/storage/index/analysis_cache.h"
#include "platform/windows/file_layout/host_tree_layout.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/allocated_file.h"
#include "test_support/log_capture.h"
#include "test_support/scoped_environment_variable.h"
#include "test_support/special_files.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::storage::file_layout {
namespace {

namespace fs = std::filesystem;
namespace fsys = quillmere::core::filesystem;
using shared::protected_paths::HostProtectionContext;

constexpr std::uint64_t kLayoutMiB = 1024 * 1024;

// The pages of a host tree with the version of one entry of the first page set to 2.
class CorruptingDevice final : public pfl::FileLayoutDevice {
 public:
  explicit CorruptingDevice(std::unique_ptr<pfl::FileLayoutDevice> inner) : inner_(std::move(inner)) {}
  std::expected<std::uint32_t, std::uint32_t> query_file_layout(
      std::span<const std::uint8_t, pfl::kQueryFileLayoutInputBytes> input, std::span<std::uint8_t> output) override {
    auto answered = inner_->query_file_layout(input, output);
    if (answered && *answered >= 16) output[16] = 2;  // the first entry's version
    return answered;
  }

 private:
  std::unique_ptr<pfl::FileLayoutDevice> inner_;
};

class CorruptingVolumes final : public pfl::FileLayoutVolumes {
 public:
  explicit CorruptingVolumes(std::string root) : inner_({std::move(root)}) {}
  bool is_volume_root(std::string_view root) const override { return inner_.is_volume_root(root); }
  std::expected<std::unique_ptr<pfl::FileLayoutDevice>, std::string> open_volume_device(
      std::string_view root) override {
    auto device = inner_.open_volume_device(root);
    if (!device) return device;
    return std::make_unique<CorruptingDevice>(std::move(*device));
  }
  std::expected<std::uint64_t, std::string> root_file_reference(std::string_view root) override {
    return inner_.root_file_reference(root);
  }
  const pfl::LayoutPathRules& path_rules() const override { return inner_.path_rules(); }

 private:
  pfl::HostTreeLayoutVolumes inner_;
};

// A tree with nested folders, files of every size class, links of both kinds and a sparse file.
class FileLayoutFastPath : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tree.path().string();
    for (int i = 0; i < 30; ++i) tree.write("docs/notes/n" + std::to_string(i) + ".txt", std::string(100 + i, 'n'));
    tree.write("docs/readme", "r");
    tree.write("top.txt", std::string(5000, 't'));
    fs::create_directories(tree.path() / "empty");
    ASSERT_TRUE(test_support::write_allocated_file(tree.path() / "media/movie.mkv", 60 * kLayoutMiB, 60 * kLayoutMiB));
    ASSERT_TRUE(
        test_support::write_allocated_file(tree.path() / "media/deep/disk.img", 50 * kLayoutMiB, 50 * kLayoutMiB));
    ASSERT_TRUE(test_support::write_allocated_file(tree.path() / "sparse.bin", 80 * kLayoutMiB, 0));
    fs::create_hard_link(tree.path() / "media/movie.mkv", tree.path() / "docs/movie-link.mkv");
    fs::create_symlink(tree.path() / "media", tree.path() / "media-link");
    context.cache = &cache;
    context.protection = HostProtectionContext{};
  }
  // The analysis warnings and fast-scan summaries logged since the last clear, in order.
  std::vector<std::string> scan_lines() const {
    std::vector<std::string> found;
    for (const auto& line : capture.lines()) {
      if ((line.level == base::log::Level::Warn && line.message.starts_with("analysis_")) ||
          line.message.starts_with("analysis_fast_scan_finished")) {
        found.push_back(line.message);
      }
    }
    return found;
  }

  std::expected<analysis::StorageAnalysisResult, shared::error::CoreError> analyse(
      analysis::PlatformLayoutAnalyzer fast_path) {
    auto with = context;
    with.platform_layout = std::move(fast_path);
    return analysis::run_analysis_scan(root, true, {}, coordinator, platform::host::testing::ClockForTests{}.clock(), with);
  }

  std::expected<large_files::LargeFileScanOutput, shared::error::CoreError> find_large(
      large_files::LargeFileCandidateProducer producer, std::string scan_root = {}) {
    large_files::LargeFileScanContext large{{}, HostProtectionContext{}, std::move(producer), std::nullopt};
    return large_files::run_large_file_scan({scan_root.empty() ? root : scan_root}, 50 * kLayoutMiB,
                                            large_files::LargeFileScanMode::quick, {}, coordinator,
                                            platform::host::testing::ClockForTests{}.clock(), large);
  }

  test_support::TempFolder tree{"quillmere-layout-tree"};
  test_support::TempFolder runtime{"quillmere-layout-runtime"};
  std::string root;
  shared::operations::OperationCoordinator coordinator{runtime.path(),
                                                       platform::host::testing::ClockForTests{}.steady()};
  index::AnalysisIndexCache cache;
  analysis::AnalysisServiceContext context;
  test_support::LogCapture capture;
};

// Everything an index holds, without the fingerprints only the walk computes.
std::map<std::string, std::string> index_contents(const fsys::InMemoryIndex& index) {
  std::map<std::string, std::string> out;
  index.directories.for_each([&](std::string_view path, const fsys::DirectoryRecord& r) {
    out["dir " + std::string(path)] = std::to_string(r.allocated_bytes) + " " + std::to_string(r.logical_bytes) + " " +
                                      std::to_string(r.file_count) + " " + std::to_string(r.skipped_count);
  });
  index.large_files.for_each([&](std::string_view path, const fsys::LargeFileRecord& r) {
    out["file " + std::string(path)] = std::to_string(r.allocated_bytes) + " " + std::to_string(r.logical_bytes);
  });
  return out;
}

TEST_F(FileLayoutFastPath, TheLayoutAndTheWalkBuildTheSameIndex) {
  pfl::HostTreeLayoutVolumes volumes({root});
  auto tracker = shared::progress::new_scan_progress_tracker(
      1, [](const auto&) {}, 0, platform::host::testing::ClockForTests{}.clock());
  std::stop_source never;
  auto fast = file_layout_analyzer(volumes, platform::host::testing::ClockForTests{}.steady(), HostProtectionContext{})(root, 7, fsys::ChangeTokenUnavailable{}, *tracker,
                                                                     never.get_token(), {});
  auto* completed = std::get_if<analysis::PlatformLayoutCompleted>(&fast);
  ASSERT_NE(completed, nullptr);

  const analysis::ScanProtection protection(HostProtectionContext{}, root);
  fsys::TraversalRequest walk;
  walk.root = root;
  walk.scanned_at_ms = 7;
  walk.is_protected = [&](std::string_view path, shared::protected_paths::ProtectionMode mode) {
    return protection.is_protected(path, mode);
  };
  const auto walked = fsys::analyze_by_traversal(std::move(walk));
  ASSERT_TRUE(walked);

  const auto contents = index_contents(completed->index);
  EXPECT_EQ(contents, index_contents(walked->index));
  EXPECT_TRUE(contents.contains("file " + root + "/docs/movie-link.mkv"));
  EXPECT_TRUE(contents.contains("file " + root + "/media/deep/disk.img"));
  EXPECT_FALSE(contents.contains("file " + root + "/sparse.bin"));
  EXPECT_EQ(completed->root_record.file_count, walked->root_record.file_count);
  EXPECT_EQ(completed->root_record.skipped_count, 1u);  // the symbolic link
  EXPECT_EQ(completed->summary.strategy, "windows_file_layout_allocated_aggregate_v2");
  // The progress ends exactly at the validated totals.
  const auto progress = tracker->snapshot(shared::progress::ScanProgressStage::analyzing, root);
  EXPECT_EQ(progress.items_scanned, completed->root_record.file_count);
  EXPECT_EQ(progress.bytes_scanned, completed->root_record.allocated_bytes);
}

TEST_F(FileLayoutFastPath, AnAnalysisOfAVolumeRootTakesTheLayoutAndAnswersAsTheWalkDoes) {
  const auto walked = analyse({});
  ASSERT_TRUE(walked) << walked.error().diagnostic;
  pfl::HostTreeLayoutVolumes volumes({root});
  const auto fast = analyse(file_layout_analyzer(volumes, platform::host::testing::ClockForTests{}.steady(), HostProtectionContext{}));
  ASSERT_TRUE(fast) << fast.error().diagnostic;
  EXPECT_EQ(fast->total_bytes, walked->total_bytes);
  EXPECT_EQ(fast->skipped_count, walked->skipped_count);
  ASSERT_EQ(fast->entries.size(), walked->entries.size());
  for (std::size_t i = 0; i < fast->entries.size(); ++i) {
    EXPECT_EQ(fast->entries[i].path, walked->entries[i].path);
    EXPECT_EQ(fast->entries[i].bytes, walked->entries[i].bytes);
    EXPECT_EQ(fast->entries[i].logical_bytes, walked->entries[i].logical_bytes);
    EXPECT_EQ(fast->entries[i].file_count, walked->entries[i].file_count);
    EXPECT_EQ(fast->entries[i].is_directory, walked->entries[i].is_directory);
  }
  ASSERT_EQ(scan_lines().size(), 1u);
  EXPECT_THAT(scan_lines()[0], ::testing::HasSubstr(" strategy=windows_file_layout_allocated_aggregate_v2 "));
  EXPECT_THAT(scan_lines()[0], ::testing::HasSubstr(" platform=windows "));

  // A folder below the volume root is walked, silently.
  capture.clear();
  auto with = context;
  with.platform_layout = file_layout_analyzer(volumes, platform::host::testing::ClockForTests{}.steady(), HostProtectionContext{});
  ASSERT_TRUE(analysis::run_analysis_scan(root + "/docs", true, {}, coordinator, platform::host::testing::ClockForTests{}.clock(), with));
  EXPECT_TRUE(scan_lines().empty());
}

// The layout answers for a volume root; a root it does not read (a folder
// below one, the layout switched off, a layout it cannot read) it declines,
// and the walk answers that root exactly as it does alone.
TEST_F(FileLayoutFastPath, ALargeFileScanTakesTheLayoutForAVolumeRootAndTheWalkForWhatItDeclines) {
  pfl::HostTreeLayoutVolumes volumes({root});
  CorruptingVolumes corrupted(root);
  const struct {
    const char* name;
    pfl::FileLayoutVolumes* volumes;
    std::string scan_root;
    bool switched_off;
    const char* strategy;
    std::size_t candidates;
  } cases[] = {
      {"a volume root", &volumes, root, false, "windows_file_layout_stream", 3},
      {"a folder below it", &volumes, root + "/media", false, "posix_resident_stream_v1", 2},
      {"the layout switched off", &volumes, root, true, "posix_resident_stream_v1", 3},
      {"a layout it cannot read", &corrupted, root, false, "posix_resident_stream_v1", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto walked = find_large({}, c.scan_root);
    ASSERT_TRUE(walked) << walked.error().diagnostic;
    std::optional<test_support::ScopedEnvironmentVariable> off;
    if (c.switched_off) off.emplace(pfl::kDisableFileLayoutVariable, "");
    capture.clear();
    const auto found = find_large(file_layout_candidate_producer(*c.volumes, platform::host::testing::ClockForTests{}.steady()), c.scan_root);
    ASSERT_TRUE(found) << found.error().diagnostic;
    EXPECT_EQ(found->candidates, walked->candidates);
    EXPECT_EQ(found->candidates.size(), c.candidates);
    EXPECT_EQ(found->skipped_count, walked->skipped_count);
    EXPECT_EQ(found->stats.strategy, c.strategy);
    EXPECT_EQ(walked->stats.strategy, "posix_resident_stream_v1");
    const bool declined = std::string_view(c.strategy) != "windows_file_layout_stream";
    // Declined: every folder was walked; the layout reads none one by one.
    EXPECT_EQ(found->stats.native_directory_reads, declined ? walked->stats.native_directory_reads : 0u);
    EXPECT_EQ(capture.events("windows_file_layout_scan_finished").size(), declined ? 0u : 1u);
  }
}

// One rule whichever way a drive is read for large files: a link, to a folder
// or to a file, is skipped and never followed; a pipe holds nothing to measure
// and is not skipped. The lines name the platform whose drive was read.
TEST_F(FileLayoutFastPath, ALargeFileScanCountsLinksAndPipesAlikeThroughTheLayoutAndTheWalk) {
  fs::create_symlink(tree.path() / "top.txt", tree.path() / "docs/top-link.txt");
  ASSERT_TRUE(test_support::make_fifo(tree.path() / "docs/queue"));
  pfl::HostTreeLayoutVolumes volumes({root});
  const struct {
    const char* name;
    large_files::LargeFileCandidateProducer producer;
    const char* strategy;
    const char* platform;
  } ways[] = {
      {"the walk", {}, "posix_resident_stream_v1", "linux"},
      {"the layout", file_layout_candidate_producer(volumes, platform::host::testing::ClockForTests{}.steady()), "windows_file_layout_stream", "windows"},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    capture.clear();
    const auto found = find_large(way.producer);
    ASSERT_TRUE(found) << found.error().diagnostic;
    EXPECT_EQ(found->stats.strategy, way.strategy);
    EXPECT_EQ(found->skipped_count, 2u);  // media-link and top-link.txt
    EXPECT_EQ(found->candidates.size(), 3u);
    const auto finished = capture.events("large_file_candidate_scan_finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_THAT(finished[0], ::testing::HasSubstr(std::string(" platform=") + way.platform + " "));
    EXPECT_THAT(finished[0], ::testing::HasSubstr(" skipped_count=2 "));
  }
}

TEST_F(FileLayoutFastPath, ACorruptedPageFallsBackToTheWalkWithAWarning) {
  const auto walked = analyse({});
  ASSERT_TRUE(walked);
  capture.clear();
  CorruptingVolumes volumes(root);
  const auto fast = analyse(file_layout_analyzer(volumes, platform::host::testing::ClockForTests{}.steady(), HostProtectionContext{}));
  ASSERT_TRUE(fast) << fast.error().diagnostic;
  EXPECT_EQ(fast->total_bytes, walked->total_bytes);
  ASSERT_EQ(scan_lines().size(), 1u);
  EXPECT_THAT(scan_lines()[0], ::testing::HasSubstr("analysis_scan_fallback operation_id="));
  EXPECT_THAT(scan_lines()[0], ::testing::EndsWith(" reason=fast_scan_failed error=unsupported_layout_version:2"));
  EXPECT_EQ(capture.events("windows_file_layout_analysis_fallback").size(), 1u);

  const auto walked_large = find_large({});
  const auto candidates = find_large(file_layout_candidate_producer(volumes, platform::host::testing::ClockForTests{}.steady()));
  ASSERT_TRUE(walked_large && candidates);
  EXPECT_EQ(candidates->candidates, walked_large->candidates);
  EXPECT_EQ(candidates->stats.strategy, "posix_resident_stream_v1");
  EXPECT_EQ(capture.events("windows_file_layout_scan_fallback").size(), 1u);
}

// Streams of records a platform might send, and what the storage side makes of them.
struct StreamCase {
  const char* name;
  std::vector<pfl::PlatformAnalysisRecord> records;
  pfl::DirectoryTotals summary_root;
  std::uint64_t summary_directories;
  std::uint64_t reported_files;
  std::string failure;
};

TEST(FileLayoutStreamTest, AStreamThatBreaksItsSummaryFailsTheScan) {
  const pfl::DirectoryTotals totals{10, 20, 2, 1};
  const auto dir = [](std::string path, pfl::DirectoryTotals t) {
    return pfl::PlatformAnalysisRecord(pfl::PlatformAnalysisDirectory{std::move(path), t});
  };
  const std::vector<StreamCase> cases{
      {"root twice",
       {dir("/v", totals), dir("/v", totals)},
       totals,
       2,
       0,
       "the platform analysis returned the root directory more than once"},
      {"no root", {dir("/v/a", totals)}, totals, 1, 0, "the platform analysis did not return a root aggregate"},
      {"skipped differs",
       {dir("/v", totals)},
       {10, 20, 2, 0},
       1,
       0,
       "the platform analysis root aggregate does not match its summary"},
      {"count differs",
       {dir("/v", totals)},
       totals,
       2,
       0,
       "the platform analysis record count does not match its summary"},
      {"outside the root",
       {dir("/elsewhere", totals)},
       totals,
       1,
       0,
       "the platform analysis returned a directory outside the scan root"},
      {"progress beyond the total",
       {dir("/v", totals)},
       totals,
       1,
       3,
       "the platform analysis progress exceeds the validated total"},
      {"fine", {dir("/v/excluded", totals), dir("/v", totals)}, totals, 2, 1, ""},
  };
  for (const auto& c : cases) {
    const PlatformDirectoryLayoutAnalysis platform = [&](const pfl::PlatformAnalysisRequest& request,
                                                         const pfl::PlatformAnalysisSink& sink) {
      request.report_totals(request.root, c.reported_files, 0);
      for (const auto& record : c.records) {
        if (auto delivered = sink(record); !delivered) {
          return pfl::VolumeAnalysisOutcome(pfl::LayoutConsumerFailed{delivered.error()});
        }
      }
      pfl::PlatformAnalysisSummary summary;
      summary.root_totals = c.summary_root;
      summary.directories = c.summary_directories;
      return pfl::VolumeAnalysisOutcome(summary);
    };
    auto tracker = shared::progress::new_scan_progress_tracker(
        1, [](const auto&) {}, 0, platform::host::testing::ClockForTests{}.clock());
    std::stop_source never;
    const auto outcome = analyze_with_platform_layout(platform, "/v", 0, fsys::ChangeTokenUnavailable{}, *tracker,
                                                      never.get_token(), {"/v/excluded"}, HostProtectionContext{});
    if (c.failure.empty()) {
      const auto* completed = std::get_if<analysis::PlatformLayoutCompleted>(&outcome);
      ASSERT_NE(completed, nullptr) << c.name;
      EXPECT_FALSE(completed->index.directories.contains("/v/excluded"));
      EXPECT_EQ(tracker->snapshot(shared::progress::ScanProgressStage::analyzing, "/v").items_scanned, 2u);
    } else {
      const auto* failed = std::get_if<analysis::PlatformLayoutFailed>(&outcome);
      ASSERT_NE(failed, nullptr) << c.name;
      EXPECT_EQ(failed->text, "failed to consume the analysis stream: " + c.failure) << c.name;
    }
  }
}

TEST(FileLayoutStreamTest, AFailingStreamOfACancelledScanIsCancelled) {
  std::stop_source cancel;
  const PlatformDirectoryLayoutAnalysis platform = [&](const pfl::PlatformAnalysisRequest&,
                                                       const pfl::PlatformAnalysisSink& sink) {
    cancel.request_stop();
    auto delivered = sink(pfl::PlatformAnalysisDirectory{"/v", {}});
    return pfl::VolumeAnalysisOutcome(pfl::LayoutConsumerFailed{delivered.error()});
  };
  auto tracker = shared::progress::new_scan_progress_tracker(
      1, [](const auto&) {}, 0, platform::host::testing::ClockForTests{}.clock());
  const auto outcome = analyze_with_platform_layout(platform, "/v", 0, fsys::ChangeTokenUnavailable{}, *tracker,
                                                    cancel.get_token(), {}, HostProtectionContext{});
  EXPECT_TRUE(std::holds_alternative<analysis::PlatformLayoutCancelled>(outcome));
}

}  // namespace
}  // namespace quillmere::core::storage::file_layout
