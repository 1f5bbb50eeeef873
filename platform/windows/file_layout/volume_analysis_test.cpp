#include "platform/windows/file_layout/volume_analysis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/host/clock_for_tests.h"
#include "platform/windows/file_layout/layout_test_device.h"
#include "test_support/log_capture.h"

namespace quillmere::platform::windows::file_layout {
namespace {

using layout_testing::layout_pages;
using layout_testing::PagesVolumes;

constexpr std::uint64_t kVolRoot = layout_file_reference(5, 5);
constexpr std::uint64_t kVolMiB = 1024 * 1024;
std::uint64_t vol_ref(std::uint64_t record) { return layout_file_reference(record, 1); }

LayoutEntryShape vol_file(std::uint64_t record, std::vector<LayoutNameSpec> names, std::int64_t allocated,
                         std::int64_t logical, std::uint32_t attributes = 0x20) {
  return {vol_ref(record), attributes, std::move(names), {layout_data_stream(allocated, logical)}};
}
LayoutEntryShape vol_dir(std::uint64_t reference, std::uint64_t parent, std::u16string name,
                        std::uint32_t extra_attributes = 0) {
  return {reference, kLayoutAttributeDirectory | extra_attributes, {{parent, std::move(name)}}, {}};
}

// D:\ with A\B below it, a junction J, a protected folder and a metadata folder.
std::vector<LayoutEntryShape> analysis_volume() {
  return {
      vol_dir(kVolRoot, kVolRoot, u"."),
      vol_dir(vol_ref(100), kVolRoot, u"A"),
      vol_dir(vol_ref(101), vol_ref(100), u"B"),
      vol_dir(vol_ref(102), kVolRoot, u"J", kLayoutAttributeReparsePoint),
      vol_dir(vol_ref(103), kVolRoot, u"Protected"),
      vol_dir(layout_file_reference(11, 11), kVolRoot, u"$Extend"),
      vol_file(200, {{kVolRoot, u"top.txt"}}, 4096, 10),
      vol_file(201, {{vol_ref(100), u"a.txt"}}, 8192, 5000),
      vol_file(202, {{vol_ref(101), u"big.iso"}, {vol_ref(100), u"big-link.iso"}}, 60 * kVolMiB, 40 * kVolMiB),
      vol_file(203, {{vol_ref(100), u"cloud.mkv"}}, 0, 90 * kVolMiB, kLayoutAttributeRecallOnDataAccess),
      vol_file(204, {{vol_ref(102), u"hidden.bin"}}, 100 * kVolMiB, 100 * kVolMiB),
      vol_file(205, {{vol_ref(103), u"p.bin"}}, 70 * kVolMiB, 70 * kVolMiB),
  };
}

struct AnalysisRun {
  VolumeAnalysisOutcome outcome;
  std::vector<std::string> delivered;  // "dir <path> <logical> <allocated> <files> <skipped>" or "file <path>"
  std::vector<std::string> totals_reports;
};

AnalysisRun run_analysis(FileLayoutVolumes& volumes, PlatformAnalysisRequest request,
                         std::function<std::expected<void, std::string>(std::size_t)> sink_answer = {},
                         const FileLayoutLimits& limits = {}) {
  AnalysisRun run{LayoutNotApplicable{}, {}, {}};
  request.report_totals = [&](std::string_view root, std::uint64_t files, std::uint64_t bytes) {
    run.totals_reports.push_back(std::string(root) + " " + std::to_string(files) + " " + std::to_string(bytes) +
                                 " after " + std::to_string(run.delivered.size()));
  };
  const LayoutProtectionCheck is_protected = [](std::string_view path, std::string_view, int) {
    return windows_layout_path_rules().is_within(path, "D:\\Protected");
  };
  run.outcome = analyze_volume_with_file_layout(
      volumes, host::testing::ClockForTests{}.steady(), is_protected, request,
      [&](PlatformAnalysisRecord record) -> std::expected<void, std::string> {
        if (auto* d = std::get_if<PlatformAnalysisDirectory>(&record)) {
          run.delivered.push_back("dir " + d->path + " " + std::to_string(d->totals.logical_bytes) + " " +
                                  std::to_string(d->totals.allocated_bytes) + " " +
                                  std::to_string(d->totals.file_count) + " " + std::to_string(d->totals.skipped_count));
        } else {
          run.delivered.push_back("file " + std::get<PlatformAnalysisLargeFile>(record).path);
        }
        return sink_answer ? sink_answer(run.delivered.size()) : std::expected<void, std::string>{};
      },
      limits);
  return run;
}

PlatformAnalysisRequest drive_request(int protection_mode = 1) {
  PlatformAnalysisRequest request;
  request.root = "D:\\";
  request.protection_mode = protection_mode;
  return request;
}

TEST(FileLayoutVolumeAnalysisTest, DeliversSubtreeTotalsChildrenFirstThenTheLargeFiles) {
  test_support::LogCapture log;
  PagesVolumes volumes("D:\\", kVolRoot, layout_pages({write_layout_page(analysis_volume())}));
  const auto run = run_analysis(volumes, drive_request());
  const auto* summary = std::get_if<PlatformAnalysisSummary>(&run.outcome);
  ASSERT_NE(summary, nullptr);

  const std::uint64_t b_logical = 40 * kVolMiB, b_allocated = 60 * kVolMiB;
  const std::uint64_t a_logical = 2 * b_logical + 5000, a_allocated = 2 * b_allocated + 8192;
  const auto dir = [](const std::string& path, std::uint64_t logical, std::uint64_t allocated, int files, int skipped) {
    return "dir " + path + " " + std::to_string(logical) + " " + std::to_string(allocated) + " " +
           std::to_string(files) + " " + std::to_string(skipped);
  };
  // The junction and the protected folder count as skipped entries of the root; what lies in
  // them and the metadata folder counts nowhere. The hard link counts in both of its folders.
  EXPECT_THAT(run.delivered, ::testing::ElementsAre(dir("D:\\A\\B", b_logical, b_allocated, 1, 0),
                                                    dir("D:\\A", a_logical, a_allocated, 3, 1),
                                                    dir("D:\\", a_logical + 10, a_allocated + 4096, 4, 3),
                                                    "file D:\\A\\B\\big.iso", "file D:\\A\\big-link.iso"));
  EXPECT_THAT(run.totals_reports, ::testing::ElementsAre("D:\\ 4 " + std::to_string(a_allocated + 4096) + " after 0"));
  EXPECT_EQ(summary->strategy, "windows_file_layout_allocated_aggregate_v2");
  EXPECT_EQ(summary->root_totals, (DirectoryTotals{a_logical + 10, a_allocated + 4096, 4, 3}));
  EXPECT_EQ(summary->directories, 3u);
  EXPECT_EQ(summary->candidates, 2u);
  EXPECT_EQ(summary->pages, 1u);
  EXPECT_EQ(summary->entries, analysis_volume().size());
  const auto finished = log.events("windows_file_layout_analysis_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_THAT(finished[0],
              ::testing::StartsWith("windows_file_layout_analysis_finished candidate_size_metric=allocated "
                                    "pages=1 entries=12 directories=3 candidates=2 returned_bytes="));
}

TEST(FileLayoutVolumeAnalysisTest, ProtectionModeThreeMeasuresCandidatesByLength) {
  PagesVolumes volumes("D:\\", kVolRoot, layout_pages({write_layout_page(analysis_volume())}));
  const auto run = run_analysis(volumes, drive_request(3));
  const auto* summary = std::get_if<PlatformAnalysisSummary>(&run.outcome);
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->candidates, 0u);  // 40 MiB long; the 70 MiB file is protected
  EXPECT_THAT(run.delivered, ::testing::Not(::testing::Contains(::testing::StartsWith("file "))));
  EXPECT_THAT(run.totals_reports, ::testing::ElementsAre("D:\\ 4 " + std::to_string(80 * kVolMiB + 5010) + " after 0"));
}

TEST(FileLayoutVolumeAnalysisTest, OnlyAWholeDriveWithoutExclusionsIsAnalysedThisWay) {
  test_support::LogCapture log;
  PagesVolumes volumes("D:\\", kVolRoot, layout_pages({write_layout_page(analysis_volume())}));
  auto excluded = drive_request();
  excluded.excluded_paths = {"D:\\A"};
  auto folder = drive_request();
  folder.root = "D:\\Data";
  EXPECT_TRUE(std::holds_alternative<LayoutNotApplicable>(run_analysis(volumes, excluded).outcome));
  EXPECT_TRUE(std::holds_alternative<LayoutNotApplicable>(run_analysis(volumes, folder).outcome));
  {
    layout_testing::ScopedLayoutVariable off(kDisableFileLayoutVariable, "");
    EXPECT_TRUE(std::holds_alternative<LayoutNotApplicable>(run_analysis(volumes, drive_request()).outcome));
  }
  EXPECT_EQ(volumes.opened, 0);
  EXPECT_TRUE(log.messages().empty());
}

TEST(FileLayoutVolumeAnalysisTest, AnUntrustworthyLayoutFallsBackBeforeAnythingIsDelivered) {
  auto orphan_file = analysis_volume();
  orphan_file.push_back(vol_file(300, {{vol_ref(999), u"orphan"}}, 1, 1));
  auto orphan_directory = analysis_volume();
  orphan_directory.push_back(vol_dir(vol_ref(301), vol_ref(998), u"lost"));
  struct FallbackCase {
    std::vector<LayoutEntryShape> entries;
    FileLayoutLimits limits;
    std::optional<std::string> open_error;
    std::optional<std::string> root_error;
    std::string text;
  };
  const std::vector<FallbackCase> cases{
      {orphan_file, {}, {}, {}, "file_parent_directory_missing"},
      {orphan_directory, {}, {}, {}, "directory_parent_missing"},
      {analysis_volume(), {.candidates = 1}, {}, {}, "candidate_record_limit_exceeded"},
      {analysis_volume(), {}, "Access is denied.", {}, "open_volume:Access is denied."},
      {analysis_volume(), {}, {}, "gone", "volume_root_id:gone"},
  };
  for (const auto& c : cases) {
    test_support::LogCapture log;
    PagesVolumes volumes("D:\\", kVolRoot, layout_pages({write_layout_page(c.entries)}));
    volumes.open_error = c.open_error;
    volumes.root_error = c.root_error;
    const auto run = run_analysis(volumes, drive_request(), {}, c.limits);
    const auto* fallback = std::get_if<LayoutAnalysisFallback>(&run.outcome);
    ASSERT_NE(fallback, nullptr) << c.text;
    EXPECT_EQ(fallback->text, c.text);
    EXPECT_TRUE(run.delivered.empty()) << c.text;
    EXPECT_TRUE(run.totals_reports.empty()) << c.text;
    const auto logged = log.events("windows_file_layout_analysis_fallback");
    ASSERT_EQ(logged.size(), 1u) << c.text;
    EXPECT_THAT(logged[0],
                ::testing::StartsWith("windows_file_layout_analysis_fallback reason=" +
                                      c.text.substr(0, c.text.find(':')) + " error=" + c.text + " elapsed_ms="));
  }
}

TEST(FileLayoutVolumeAnalysisTest, ASinkErrorOrACancelStopsTheDeliveryAtOnce) {
  PagesVolumes volumes("D:\\", kVolRoot, layout_pages({write_layout_page(analysis_volume())}));
  const auto failed = run_analysis(volumes, drive_request(), [](std::size_t n) -> std::expected<void, std::string> {
    if (n == 2) return std::unexpected(std::string("index full"));
    return {};
  });
  ASSERT_TRUE(std::holds_alternative<LayoutConsumerFailed>(failed.outcome));
  EXPECT_EQ(std::get<LayoutConsumerFailed>(failed.outcome).text, "index full");
  EXPECT_EQ(failed.delivered.size(), 2u);

  bool cancel = false;
  auto request = drive_request();
  request.is_cancelled = [&] { return cancel; };
  const auto cancelled = run_analysis(volumes, request, [&](std::size_t) -> std::expected<void, std::string> {
    cancel = true;
    return {};
  });
  EXPECT_TRUE(std::holds_alternative<LayoutAnalysisCancelled>(cancelled.outcome));
  EXPECT_EQ(cancelled.delivered.size(), 1u);
}

TEST(FileLayoutVolumeAnalysisTest, AVolumeWithFilesOnlyInTheRootDeliversTheRootAlone) {
  const std::vector<LayoutEntryShape> entries{vol_dir(kVolRoot, kVolRoot, u"."),
                                             vol_file(200, {{kVolRoot, u"a"}}, 4096, 1)};
  PagesVolumes volumes("D:\\", kVolRoot, layout_pages({write_layout_page(entries)}));
  const auto run = run_analysis(volumes, drive_request());
  ASSERT_TRUE(std::holds_alternative<PlatformAnalysisSummary>(run.outcome));
  EXPECT_THAT(run.delivered, ::testing::ElementsAre("dir D:\\ 1 4096 1 0"));
  EXPECT_EQ(std::get<PlatformAnalysisSummary>(run.outcome).directories, 1u);
}

}  // namespace
}  // namespace quillmere::platform::windows::file_layout
