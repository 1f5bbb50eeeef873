#include "platform/windows/file_layout/layout_candidates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/host/clock_for_tests.h"
#include "platform/windows/file_layout/layout_test_device.h"
#include "test_support/log_capture.h"

namespace quillmere::platform::windows::file_layout {
namespace {

using layout_testing::layout_pages;
using layout_testing::PagesVolumes;

constexpr std::uint64_t kCandRoot = layout_file_reference(5, 5);
constexpr std::int64_t kCandMiB = 1024 * 1024;
std::uint64_t cand_ref(std::uint64_t record) { return layout_file_reference(record, 1); }

LayoutEntryShape cand_file(std::uint64_t record, std::vector<LayoutNameSpec> names, std::int64_t allocated,
                           std::int64_t logical) {
  return {cand_ref(record), 0x20, std::move(names), {layout_data_stream(allocated, logical)}};
}
LayoutEntryShape cand_dir(std::uint64_t reference, std::uint64_t parent, std::u16string name, std::uint32_t extra = 0) {
  return {reference, kLayoutAttributeDirectory | extra, {{parent, std::move(name)}}, {}};
}

std::vector<LayoutEntryShape> candidate_volume() {
  return {
      cand_dir(kCandRoot, kCandRoot, u"."),
      cand_dir(cand_ref(100), kCandRoot, u"Media"),
      cand_dir(cand_ref(101), kCandRoot, u"Skip"),
      cand_dir(cand_ref(102), kCandRoot, u"Junction", kLayoutAttributeReparsePoint),
      // Allocated size decides: the compressed file is too small, the preallocated one is not.
      cand_file(200, {{cand_ref(100), u"compressed.vhd"}}, 10 * kCandMiB, 80 * kCandMiB),
      cand_file(201, {{cand_ref(100), u"prealloc.db"}}, 50 * kCandMiB, 1),
      cand_file(202, {{cand_ref(100), u"movie.mkv"}, {kCandRoot, u"movie-link.mkv"}}, 60 * kCandMiB, 60 * kCandMiB),
      cand_file(203, {{cand_ref(101), u"excluded.iso"}}, 70 * kCandMiB, 70 * kCandMiB),
      cand_file(204, {{cand_ref(102), u"behind-junction.iso"}}, 70 * kCandMiB, 70 * kCandMiB),
      cand_file(205, {{kCandRoot, u"pagefile.sys"}}, 900 * kCandMiB, 900 * kCandMiB),
  };
}

struct CandidateRun {
  LayoutCandidateOutcome outcome;
  std::vector<std::string> delivered;
};

CandidateRun run_candidates(FileLayoutVolumes& volumes, std::string root = "C:\\",
                            std::optional<std::size_t> fail_at = std::nullopt) {
  host::LargeFileCandidateRequest request;
  request.root = std::move(root);
  request.minimum_bytes = 50 * kCandMiB;
  request.excluded_paths = {"C:\\Skip"};
  CandidateRun run{LayoutCandidatesNotUsed{}, {}};
  run.outcome = scan_file_layout_large_file_candidates(
      volumes, host::testing::ClockForTests{}.steady(), [](std::string_view path) { return path == "C:\\pagefile.sys"; }, request,
      [&](std::string path) -> std::expected<void, std::string> {
        run.delivered.push_back(std::move(path));
        if (fail_at && run.delivered.size() == *fail_at) return std::unexpected(std::string("sink full"));
        return {};
      });
  return run;
}

TEST(FileLayoutCandidatesTest, DeliversEveryNameOfFilesAllocatedAtLeastTheMinimum) {
  test_support::LogCapture log;
  PagesVolumes volumes("C:\\", kCandRoot, layout_pages({write_layout_page(candidate_volume())}));
  const auto run = run_candidates(volumes);
  const auto* summary = std::get_if<host::LargeFileCandidateSummary>(&run.outcome);
  ASSERT_NE(summary, nullptr);
  EXPECT_THAT(run.delivered,
              ::testing::ElementsAre("C:\\Media\\prealloc.db", "C:\\Media\\movie.mkv", "C:\\movie-link.mkv"));
  EXPECT_EQ(summary->strategy, "windows_file_layout_stream");
  EXPECT_EQ(summary->candidate_count, 3u);
  // The junction itself, as a walk of the drive skips it; what lies behind it and the protected
  // paging file; the excluded file is not counted.
  EXPECT_EQ(summary->skipped_count, 3u);
  EXPECT_EQ(summary->native_directory_reads, 0u);
  EXPECT_EQ(summary->peak_in_flight_candidates, 6u);
  EXPECT_EQ(summary->consumer_ms, summary->producer_backpressure_ms);
  ASSERT_EQ(log.events("windows_file_layout_scan_finished").size(), 1u);
  EXPECT_THAT(
      log.events("windows_file_layout_scan_finished")[0],
      ::testing::StartsWith("windows_file_layout_scan_finished pages=1 entries=10 candidates=3 returned_bytes="));
}

TEST(FileLayoutCandidatesTest, NotUsedForFoldersOrWhenSwitchedOff) {
  PagesVolumes volumes("C:\\", kCandRoot, layout_pages({write_layout_page(candidate_volume())}));
  EXPECT_TRUE(std::holds_alternative<LayoutCandidatesNotUsed>(run_candidates(volumes, "C:\\Users").outcome));
  layout_testing::ScopedLayoutVariable off(kDisableFileLayoutVariable, "");
  EXPECT_TRUE(std::holds_alternative<LayoutCandidatesNotUsed>(run_candidates(volumes).outcome));
  EXPECT_EQ(volumes.opened, 0);
}

// Links and placeholders are never measured: each counts once as skipped where a walk of the
// drive would meet it, and not at all where a walk never goes (an excluded folder, behind a
// junction, inside a protected folder).
TEST(FileLayoutCandidatesTest, ALinkOrPlaceholderCountsAsSkippedOnlyWhereTheScanWouldGo) {
  const auto link = [](std::uint64_t record, std::uint64_t parent, std::u16string name, std::uint32_t attributes) {
    return LayoutEntryShape{cand_ref(record), attributes, {{parent, std::move(name)}}, {}};
  };
  const struct {
    const char* name;
    LayoutEntryShape entry;
    std::uint64_t skipped;  // beyond the fixture's three
  } cases[] = {
      {"a file link in a walked folder", link(300, cand_ref(100), u"notes.lnk", 0x20 | kLayoutAttributeReparsePoint),
       1},
      {"a placeholder file", link(301, kCandRoot, u"cloud.iso", 0x20 | kLayoutAttributeRecallOnDataAccess), 1},
      {"a folder link at the root", cand_dir(cand_ref(302), kCandRoot, u"Elsewhere", kLayoutAttributeReparsePoint), 1},
      {"a link in the excluded folder", link(303, cand_ref(101), u"a.lnk", 0x20 | kLayoutAttributeReparsePoint), 0},
      {"a link behind the junction", link(304, cand_ref(102), u"b.lnk", 0x20 | kLayoutAttributeReparsePoint), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = candidate_volume();
    entries.push_back(c.entry);
    PagesVolumes volumes("C:\\", kCandRoot, layout_pages({write_layout_page(entries)}));
    const auto run = run_candidates(volumes);
    const auto* summary = std::get_if<host::LargeFileCandidateSummary>(&run.outcome);
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->skipped_count, 3u + c.skipped);
    EXPECT_EQ(summary->candidate_count, 3u);
  }
}

TEST(FileLayoutCandidatesTest, AParentCycleFallsBackBeforeTheSinkSeesAnything) {
  test_support::LogCapture log;
  auto entries = candidate_volume();
  entries.push_back(cand_dir(cand_ref(110), cand_ref(111), u"x"));
  entries.push_back(cand_dir(cand_ref(111), cand_ref(110), u"y"));
  entries.push_back(cand_file(210, {{cand_ref(111), u"looped.bin"}}, 60 * kCandMiB, 1));
  PagesVolumes volumes("C:\\", kCandRoot, layout_pages({write_layout_page(entries)}));
  const auto run = run_candidates(volumes);
  EXPECT_TRUE(std::holds_alternative<LayoutCandidatesNotUsed>(run.outcome));
  EXPECT_TRUE(run.delivered.empty());
  ASSERT_EQ(log.events("windows_file_layout_scan_fallback").size(), 1u);
  EXPECT_THAT(log.events("windows_file_layout_scan_fallback")[0],
              ::testing::StartsWith("windows_file_layout_scan_fallback reason=directory_parent_cycle "
                                    "error=directory_parent_cycle elapsed_ms="));
}

TEST(FileLayoutCandidatesTest, ASinkErrorEndsTheScanWithThatError) {
  PagesVolumes volumes("C:\\", kCandRoot, layout_pages({write_layout_page(candidate_volume())}));
  const auto run = run_candidates(volumes, "C:\\", 3);
  ASSERT_TRUE(std::holds_alternative<host::LargeFileCandidateSinkFailed>(run.outcome));
  EXPECT_EQ(std::get<host::LargeFileCandidateSinkFailed>(run.outcome).text, "sink full");
  EXPECT_EQ(run.delivered.size(), 3u);
}

}  // namespace
}  // namespace quillmere::platform::windows::file_layout
