#include "platform/windows/file_layout/layout_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "platform/windows/binary/little_endian_bytes.h"
#include "platform/windows/file_layout/layout_page_writer.h"
#include "platform/windows/file_layout/layout_test_device.h"
#include "test_support/log_capture.h"

namespace quillmere::platform::windows::file_layout {
namespace {

using binary::set32;
using layout_testing::layout_pages;
using layout_testing::LayoutAnswer;
using layout_testing::PagesDevice;

constexpr std::uint64_t kRoot = layout_file_reference(5, 5);
constexpr std::uint64_t kDocs = layout_file_reference(100, 1);
constexpr std::uint64_t kMiB = 1024 * 1024;

LayoutStreamSpec data_stream(std::int64_t allocated, std::int64_t logical) {
  return layout_data_stream(allocated, logical);
}
LayoutEntryShape layout_file(std::uint64_t reference, std::vector<LayoutNameSpec> names,
                            std::vector<LayoutStreamSpec> streams, std::uint32_t attributes = 0x20) {
  return {reference, attributes, std::move(names), std::move(streams)};
}
LayoutEntryShape layout_directory(std::uint64_t reference, std::vector<LayoutNameSpec> names,
                                 std::uint32_t attributes = kLayoutAttributeDirectory) {
  return {reference, attributes, std::move(names), {}};
}

std::expected<FileLayoutRecords, FileLayoutError> read_pages(
    std::vector<LayoutAnswer> answers, FileLayoutReadMode mode = FileLayoutReadMode::Analysis,
    CandidateSizeMetric metric = CandidateSizeMetric::Allocated, const FileLayoutLimits& limits = {},
    std::uint64_t minimum = 50 * kMiB) {
  PagesDevice device(std::move(answers));
  return read_file_layout_records(device, minimum, mode, metric, {}, limits);
}

std::string refusal_of(const std::expected<FileLayoutRecords, FileLayoutError>& read) {
  if (read) return "(read)";
  if (std::holds_alternative<FileLayoutCancelled>(read.error())) return "(cancelled)";
  return std::get<FileLayoutInvalid>(read.error()).text;
}

TEST(FileLayoutReaderTest, AsksForNamesAndStreamsAndRestartsOnlyOnTheFirstCall) {
  auto seen = std::make_shared<std::vector<layout_testing::SeenLayoutQuery>>();
  const LayoutEntryShape docs = layout_directory(kDocs, {{kRoot, u"docs"}});
  PagesDevice device(layout_pages({write_layout_page(std::span(&docs, 1)), write_layout_page(std::span(&docs, 1))}),
                     seen);
  const auto read =
      read_file_layout_records(device, 1, FileLayoutReadMode::Analysis, CandidateSizeMetric::Allocated, {});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->pages, 2u);
  ASSERT_EQ(seen->size(), 3u);  // two pages, then the end
  std::vector<std::uint8_t> first(32, 0);
  first[4] = 0x27;
  std::vector<std::uint8_t> later(32, 0);
  later[4] = 0x26;
  EXPECT_EQ((*seen)[0].input, first);
  EXPECT_EQ((*seen)[1].input, later);
  EXPECT_EQ((*seen)[2].input, later);
  EXPECT_EQ((*seen)[0].output_size, 8u * 1024 * 1024);
}

TEST(FileLayoutReaderTest, AVolumeThatEndsAtOnceHasEmptyRecordsAndLogsNothing) {
  test_support::LogCapture log;
  const auto read = read_pages({});
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->directories.empty());
  EXPECT_TRUE(read->direct_totals.empty());
  EXPECT_TRUE(read->candidates.empty());
  EXPECT_EQ(read->pages, 0u);
  EXPECT_TRUE(log.messages().empty());
}

// A small volume with each kind of record the reader must tell apart.
std::vector<LayoutEntryShape> mixed_volume() {
  return {
      // The root names itself "."; reserved records never count.
      layout_directory(kRoot, {{kRoot, u"."}}),
      layout_file(layout_file_reference(0, 1), {{kRoot, u"$MFT"}}, {data_stream(900 * kMiB, 900 * kMiB)}),
      layout_directory(layout_file_reference(11, 11), {{kRoot, u"$Extend"}}),
      layout_directory(kDocs, {{kRoot, u"docs", kLayoutNameDos}, {kRoot, u"docs"}, {kRoot, u"second"}}),
      layout_directory(layout_file_reference(101, 1), {{kRoot, u"junction"}},
                       kLayoutAttributeDirectory | kLayoutAttributeReparsePoint),
      layout_directory(layout_file_reference(102, 1), {{kRoot, u"cloud"}},
                       kLayoutAttributeDirectory | kLayoutAttributeRecallOnDataAccess),
      layout_directory(layout_file_reference(103, 1), {{kRoot, u"ONLYDO~1", kLayoutNameDos}}),
      // Hard-linked into the root and docs; 60 MiB allocated, 40 MiB long.
      layout_file(layout_file_reference(200, 1), {{kRoot, u"big.iso"}, {kDocs, u"big-link.iso"}},
                  {layout_named_stream(u"meta", 8, 3), data_stream(60 * kMiB, 40 * kMiB)}),
      // Only a named stream: a file of no bytes.
      layout_file(layout_file_reference(201, 1), {{kDocs, u"named-only"}}, {layout_named_stream(u"x", 4096, 10)}),
      layout_file(layout_file_reference(202, 1), {{kDocs, u"online-only.mkv"}}, {data_stream(0, 70 * kMiB)},
                  kLayoutAttributeRecallOnDataAccess),
      layout_file(layout_file_reference(203, 1), {{kDocs, u"link"}}, {data_stream(90 * kMiB, 90 * kMiB)},
                  kLayoutAttributeReparsePoint),
      layout_file(layout_file_reference(204, 1), {{kDocs, u"notes.txt"}}, {data_stream(4096, 100)}),
      layout_file(layout_file_reference(205, 1), {{kDocs, u"NOTES~1.TXT", kLayoutNameDos}}, {data_stream(4096, 5)}),
  };
}

TEST(FileLayoutReaderTest, AnalysisKeepsDirectoriesDirectTotalsAndCandidates) {
  test_support::LogCapture log;
  const auto entries = mixed_volume();
  const auto read = read_pages(layout_pages({write_layout_page(entries)}));
  ASSERT_TRUE(read) << refusal_of(read);

  using Kind = FileLayoutDirectoryKind;
  const std::unordered_map<std::uint64_t, FileLayoutDirectoryRecord> directories{
      {layout_file_reference(11, 11), {"$Extend", kRoot, Kind::SystemRecord}},
      {kDocs, {"docs", kRoot, Kind::Normal}},
      {layout_file_reference(101, 1), {"junction", kRoot, Kind::ReparsePoint}},
      {layout_file_reference(102, 1), {"cloud", kRoot, Kind::RemotePlaceholder}},
  };
  EXPECT_EQ(read->directories, directories);

  const std::unordered_map<std::uint64_t, DirectoryTotals> totals{
      {kRoot, {40 * kMiB, 60 * kMiB, 1, 0}},
      {kDocs, {40 * kMiB + 100, 60 * kMiB + 4096, 3, 2}},
  };
  EXPECT_EQ(read->direct_totals, totals);

  ASSERT_EQ(read->candidates.size(), 1u);
  EXPECT_EQ(read->candidates[0], (std::vector<FileLayoutNameEntry>{{"big.iso", kRoot}, {"big-link.iso", kDocs}}));
  EXPECT_EQ(read->candidate_path_count, 2u);
  EXPECT_EQ(read->entries, entries.size());
  EXPECT_EQ(read->pages, 1u);
  EXPECT_EQ(read->placeholder_files, 1u);
  EXPECT_EQ(read->placeholder_directories, 1u);
  EXPECT_THAT(log.messages(),
              ::testing::ElementsAre("windows_file_layout_remote_placeholders_skipped mode=analysis file_count=1 "
                                     "directory_count=1 total_count=2"));
}

TEST(FileLayoutReaderTest, CandidatesModeGathersNoTotalsAndChoosesByTheMetric) {
  const auto entries = mixed_volume();
  const auto allocated = read_pages(layout_pages({write_layout_page(entries)}), FileLayoutReadMode::Candidates);
  ASSERT_TRUE(allocated);
  EXPECT_TRUE(allocated->direct_totals.empty());
  EXPECT_EQ(allocated->directories.size(), 4u);
  EXPECT_EQ(allocated->candidates.size(), 1u);

  // By length the 40 MiB file falls below the minimum; nothing else qualifies.
  const auto logical = read_pages(layout_pages({write_layout_page(entries)}), FileLayoutReadMode::Candidates,
                                  CandidateSizeMetric::Logical);
  ASSERT_TRUE(logical);
  EXPECT_TRUE(logical->candidates.empty());
  const auto lower = read_pages(layout_pages({write_layout_page(entries)}), FileLayoutReadMode::Candidates,
                                CandidateSizeMetric::Logical, {}, 40 * kMiB);
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->candidates.size(), 1u);
}

TEST(FileLayoutReaderTest, NamesKeepUnpairedSurrogatesLosslessly) {
  const std::u16string odd = {u'a', char16_t(0xD800), u'b'};
  const LayoutEntryShape entry = layout_directory(kDocs, {{kRoot, odd}});
  const auto read = read_pages(layout_pages({write_layout_page(std::span(&entry, 1))}));
  ASSERT_TRUE(read);
  const std::string& name = read->directories.at(kDocs).name;
  EXPECT_EQ(name,
            "a\xED\xA0\x80"
            "b");
  EXPECT_EQ(layout_name_from_text(name), odd);
}

// Two entries: a file with two names and two streams (named, then the
// unnamed data stream), then a directory. Each case damages one field.
struct PageRefusalCase {
  const char* name;
  std::function<void(LayoutPage&)> damage;
  const char* refusal;
};

LayoutPage refusal_base_page() {
  const std::vector<LayoutEntryShape> entries{
      layout_file(layout_file_reference(200, 1), {{kRoot, u"a.bin"}, {kDocs, u"b.bin"}},
                  {layout_named_stream(u"x", 8, 3), data_stream(4096, 100)}),
      layout_directory(kDocs, {{kRoot, u"docs"}}),
  };
  return write_layout_page(entries);
}

void set64(LayoutPage& page, std::size_t at, std::uint64_t value) {
  set32(page.bytes, at, static_cast<std::uint32_t>(value));
  set32(page.bytes, at + 4, static_cast<std::uint32_t>(value >> 32));
}

TEST(FileLayoutReaderTest, RefusesEveryMalformedField) {
  using P = LayoutPage;
  const auto file_start = [](const P& p) { return p.entries[0].start; };
  const auto file_end = [](const P& p) { return p.entries[1].start; };
  const auto name0 = [](const P& p) { return p.entries[0].names[0]; };
  const auto stream0 = [](const P& p) { return p.entries[0].streams[0]; };
  const auto stream1 = [](const P& p) { return p.entries[0].streams[1]; };
  const auto offset_in_file = [&](const P& p, std::size_t at) {
    return static_cast<std::uint32_t>(at - file_start(p));
  };
  const std::vector<PageRefusalCase> cases{
      {"page of 15 bytes", [](P& p) { p.bytes.resize(15); }, "layout_header_truncated"},
      {"no entries", [](P& p) { set32(p.bytes, 0, 0); }, "layout_page_has_no_entries"},
      {"first entry inside the header", [](P& p) { set32(p.bytes, 4, 8); }, "layout_first_file_offset_overlaps_header"},
      {"first entry beyond the page", [](P& p) { set32(p.bytes, 4, static_cast<std::uint32_t>(p.bytes.size() - 10)); },
       "layout_entry_truncated"},
      {"entry version 2", [&](P& p) { set32(p.bytes, file_start(p), 2); }, "unsupported_layout_version:2"},
      {"last entry points on", [](P& p) { set32(p.bytes, p.entries[1].start + 4, 40); },
       "layout_last_entry_has_next_offset"},
      {"chain ends early", [&](P& p) { set32(p.bytes, file_start(p) + 4, 0); }, "layout_entry_chain_ended_early"},
      {"next entry overlaps", [&](P& p) { set32(p.bytes, file_start(p) + 4, 39); },
       "layout_next_file_offset_overlaps_entry"},
      {"next entry at the page end",
       [&](P& p) { set32(p.bytes, file_start(p) + 4, offset_in_file(p, p.bytes.size())); },
       "layout_offset_out_of_bounds"},
      {"stream inside the entry", [&](P& p) { set32(p.bytes, file_start(p) + 28, 39); },
       "layout_stream_offset_overlaps_entry"},
      {"stream at the entry end", [&](P& p) { set32(p.bytes, file_start(p) + 28, offset_in_file(p, file_end(p))); },
       "layout_offset_out_of_bounds"},
      {"stream header cut by the entry end",
       [&](P& p) { set32(p.bytes, file_start(p) + 28, offset_in_file(p, file_end(p) - 40)); },
       "layout_stream_truncated"},
      {"stream version 2", [&](P& p) { set32(p.bytes, stream0(p), 2); }, "unsupported_stream_layout_version:2"},
      {"identifier length overflows", [&](P& p) { set32(p.bytes, stream0(p) + 44, 0xFFFFFFFF); },
       "layout_stream_overflow"},
      {"odd identifier length", [&](P& p) { set32(p.bytes, stream0(p) + 44, 3); }, "layout_stream_identifier_invalid"},
      {"identifier beyond the entry", [&](P& p) { set32(p.bytes, stream0(p) + 44, 0x1000); },
       "layout_stream_identifier_invalid"},
      {"negative allocation", [&](P& p) { set64(p, stream1(p) + 16, ~std::uint64_t{0}); },
       "layout_stream_negative_size"},
      {"negative length", [&](P& p) { set64(p, stream1(p) + 24, std::uint64_t{1} << 63); },
       "layout_stream_negative_size"},
      {"next stream overlaps", [&](P& p) { set32(p.bytes, stream0(p) + 4, 48); },
       "layout_next_stream_offset_overlaps_entry"},
      {"next stream beyond the entry", [&](P& p) { set32(p.bytes, stream0(p) + 4, 0x10000); },
       "layout_offset_out_of_bounds"},
      {"name inside the entry", [&](P& p) { set32(p.bytes, file_start(p) + 24, 24); },
       "layout_name_offset_overlaps_entry"},
      {"name at the entry end", [&](P& p) { set32(p.bytes, file_start(p) + 24, offset_in_file(p, file_end(p))); },
       "layout_offset_out_of_bounds"},
      {"name header cut by the entry end",
       [&](P& p) { set32(p.bytes, file_start(p) + 24, offset_in_file(p, file_end(p) - 20)); }, "layout_name_truncated"},
      {"odd name length", [&](P& p) { set32(p.bytes, name0(p) + 16, 3); }, "layout_name_invalid"},
      {"name beyond the entry", [&](P& p) { set32(p.bytes, name0(p) + 16, 0x1000); }, "layout_name_invalid"},
      {"name with a zero unit", [&](P& p) { set32(p.bytes, name0(p) + 24, 0x00620000); }, "layout_name_invalid"},
      {"next name overlaps", [&](P& p) { set32(p.bytes, name0(p), 24 + 8); }, "layout_next_name_offset_overlaps_entry"},
      {"next name beyond the entry", [&](P& p) { set32(p.bytes, name0(p), 0x10000); }, "layout_offset_out_of_bounds"},
  };
  for (const auto& c : cases) {
    LayoutPage page = refusal_base_page();
    c.damage(page);
    EXPECT_EQ(refusal_of(read_pages({{page.bytes, std::nullopt, std::nullopt}})), c.refusal) << c.name;
  }
  // The undamaged page reads.
  EXPECT_TRUE(read_pages({{refusal_base_page().bytes, std::nullopt, std::nullopt}}));
}

TEST(FileLayoutReaderTest, AKeptNameMustBeOneComponentWhileDotNamesAreLeftOut) {
  struct NameCase {
    std::u16string name;
    std::optional<std::string> refusal;
  };
  const std::vector<NameCase> cases{
      {u"a\\b", "layout_name_is_not_a_component"},
      {u"a/b", "layout_name_is_not_a_component"},
      {u"C:", "layout_name_is_not_a_component"},
      {u"c:x", "layout_name_is_not_a_component"},
      {u"", "layout_name_is_not_a_component"},
      {u".", std::nullopt},
      {u"..", std::nullopt},
      {u"ab:c", std::nullopt},
  };
  for (const auto& c : cases) {
    const LayoutEntryShape entry = layout_directory(kDocs, {{kRoot, c.name}});
    const auto read = read_pages(layout_pages({write_layout_page(std::span(&entry, 1))}));
    if (c.refusal) {
      EXPECT_EQ(refusal_of(read), *c.refusal) << layout_name_to_text(c.name);
    } else {
      ASSERT_TRUE(read) << layout_name_to_text(c.name);
      EXPECT_EQ(read->directories.contains(kDocs), c.name == u"ab:c");
    }
  }
}

TEST(FileLayoutReaderTest, DeviceAnswersThatEndTheRead) {
  const std::vector<std::pair<LayoutAnswer, std::string>> cases{
      {{{}, 5u, std::nullopt}, "query_file_layout:5"},
      {{{}, std::nullopt, 0u}, "query_file_layout_empty_page"},
      {{{0}, std::nullopt, 8u * 1024 * 1024 + 1}, "query_file_layout_output_out_of_bounds"},
  };
  for (const auto& [answer, refusal] : cases) EXPECT_EQ(refusal_of(read_pages({answer})), refusal);
}

TEST(FileLayoutReaderTest, CancellationIsAskedBeforeEveryCallAndEveryEntry) {
  const auto entries = mixed_volume();
  for (int allowed : {0, 1, 5}) {
    PagesDevice device(layout_pages({write_layout_page(entries)}));
    int asked = 0;
    const auto read = read_file_layout_records(device, 1, FileLayoutReadMode::Analysis, CandidateSizeMetric::Allocated,
                                               [&] { return asked++ >= allowed; });
    EXPECT_EQ(refusal_of(read), "(cancelled)") << allowed;
  }
}

TEST(FileLayoutReaderTest, ChainsOf4096NamesOrStreamsAreReadAndOneMoreIsRefused) {
  const auto names = [](std::size_t count) {
    std::vector<LayoutNameSpec> out;
    for (std::size_t i = 0; i < count; ++i)
      out.push_back({kRoot, u"n" + layout_name_from_text(std::to_string(i)).value()});
    return out;
  };
  const auto streams = [](std::size_t named) {
    std::vector<LayoutStreamSpec> out(named, layout_named_stream(u"s"));
    out.push_back(data_stream(60 * kMiB, 60 * kMiB));
    return out;
  };
  const auto read_one = [](const LayoutEntryShape& entry) {
    return read_pages(layout_pages({write_layout_page(std::span(&entry, 1))}));
  };
  const auto named_ok = read_one(layout_file(layout_file_reference(300, 1), names(4096), {data_stream(1, 1)}));
  ASSERT_TRUE(named_ok);
  EXPECT_EQ(named_ok->direct_totals.at(kRoot).file_count, 4096u);
  EXPECT_EQ(refusal_of(read_one(layout_file(layout_file_reference(300, 1), names(4097), {data_stream(1, 1)}))),
            "layout_name_chain_limit_exceeded");
  const auto streams_ok = read_one(layout_file(layout_file_reference(301, 1), names(1), streams(4095)));
  ASSERT_TRUE(streams_ok);
  EXPECT_EQ(streams_ok->candidates.size(), 1u);
  EXPECT_EQ(refusal_of(read_one(layout_file(layout_file_reference(301, 1), names(1), streams(4096)))),
            "layout_stream_chain_limit_exceeded");
}

TEST(FileLayoutReaderTest, CandidateLimitsHoldAtTheirBoundaries) {
  // The boundaries are checked at small limits passed in, over pages small
  // enough that the candidates span several; the volume-sized defaults are
  // the ones every read takes when it names none.
  EXPECT_EQ(FileLayoutLimits{}.candidates, 100'000u);
  EXPECT_EQ(FileLayoutLimits{}.candidate_paths, 200'000u);
  const FileLayoutLimits limits{.candidates = 300, .candidate_paths = 600};
  constexpr std::size_t kSmallPageBytes = 4096;
  // `count` qualifying files, the last with `last_names` names, the others with two.
  const auto candidates_read = [&](std::size_t count, std::size_t last_names) {
    std::vector<LayoutPage> pages;
    LayoutPageWriter page(kSmallPageBytes);
    for (std::size_t i = 0; i < count; ++i) {
      LayoutEntryShape file =
          layout_file(layout_file_reference(1000 + i, 1), {{kRoot, u"a"}, {kDocs, u"b"}}, {data_stream(1, 1)});
      if (i + 1 == count) file.names.resize(last_names, LayoutNameSpec{kDocs, u"c"});
      if (!page.append(file)) {
        pages.push_back(std::move(page).finish());
        page = LayoutPageWriter(kSmallPageBytes);
        page.append(file);
      }
    }
    pages.push_back(std::move(page).finish());
    return read_pages(layout_pages(std::move(pages)), FileLayoutReadMode::Candidates, CandidateSizeMetric::Allocated,
                      limits, 1);
  };
  const auto at_limit = candidates_read(300, 2);
  ASSERT_TRUE(at_limit) << refusal_of(at_limit);
  EXPECT_EQ(at_limit->candidates.size(), 300u);
  EXPECT_EQ(at_limit->candidate_path_count, 600u);
  EXPECT_GT(at_limit->pages, 2u);
  EXPECT_EQ(refusal_of(candidates_read(301, 1)), "candidate_record_limit_exceeded");
  EXPECT_EQ(refusal_of(candidates_read(300, 3)), "candidate_path_limit_exceeded");
}

TEST(FileLayoutReaderTest, RecordLimitsAndOverflowingTotalsEndTheRead) {
  const std::int64_t huge = INT64_MAX;
  const std::vector<LayoutEntryShape> two_directories{layout_directory(kDocs, {{kRoot, u"a"}}),
                                                     layout_directory(layout_file_reference(101, 1), {{kRoot, u"b"}})};
  const std::vector<LayoutEntryShape> two_parents{layout_file(layout_file_reference(200, 1), {{kRoot, u"a"}}, {}),
                                                 layout_file(layout_file_reference(201, 1), {{kDocs, u"b"}}, {})};
  const auto three_in_root = [](LayoutStreamSpec stream) {
    std::vector<LayoutEntryShape> files;
    for (std::uint64_t i = 0; i < 3; ++i)
      files.push_back(layout_file(layout_file_reference(200 + i, 1), {{kRoot, u"f"}}, {stream}));
    return files;
  };
  struct LimitCase {
    std::vector<LayoutEntryShape> entries;
    FileLayoutLimits limits;
    const char* refusal;
  };
  const std::vector<LimitCase> cases{
      {two_directories, {.entries = 1}, "layout_entry_limit_exceeded"},
      {two_directories, {.directories = 1}, "directory_record_limit_exceeded"},
      {two_parents, {.direct_parents = 1}, "direct_parent_record_limit_exceeded"},
      {three_in_root(data_stream(0, huge)), {}, "directory_bytes_overflow"},
      {three_in_root(data_stream(huge, 0)), {}, "directory_allocation_overflow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of(read_pages(layout_pages({write_layout_page(c.entries)}), FileLayoutReadMode::Analysis,
                                    CandidateSizeMetric::Allocated, c.limits, UINT64_MAX)),
              c.refusal);
  }
  // The same entries within the limits read.
  EXPECT_TRUE(read_pages(layout_pages({write_layout_page(two_directories)}), FileLayoutReadMode::Analysis,
                         CandidateSizeMetric::Allocated, {.entries = 2, .directories = 2}));
}

}  // namespace
}  // namespace quillmere::platform::windows::file_layout
