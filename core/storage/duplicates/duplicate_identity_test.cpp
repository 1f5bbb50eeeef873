#include "core/storage/duplicates/duplicate_identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/storage/duplicates/duplicate_scan.h"
#include "core/storage/duplicates/duplicate_scan_table.h"
#include "platform/host/file_system.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::storage::duplicates {
namespace {

namespace fs = std::filesystem;
using platform::host::FileIdentity;

std::optional<FileIdentity> identity_of(const fs::path& path) {
  auto status = platform::host::symlink_status(path);
  if (!status) return std::nullopt;
  return status->identity;
}

// A dozen files and a name that is gone, taken in an order of their own by
// four workers: whatever order the reads finish in, each slot holds the
// identity of the file at its position of the work list.
TEST(DuplicateIdentityPool, EverySlotHoldsTheIdentityOfItsOwnWorkPosition) {
  test_support::TempFolder tree{"quillmere-dup-identity"};
  std::vector<fs::path> paths;
  for (int i = 0; i < 12; ++i) paths.push_back(tree.write("f" + std::to_string(i), std::to_string(i)));
  paths.push_back(tree.path() / "gone");
  const std::vector<std::uint32_t> work{12, 5, 0, 11, 3, 3, 7, 1, 10, 2, 9, 4, 8, 6};
  std::atomic<bool> cancelled{false};
  std::atomic<int> reported{0};
  DuplicateIdentityPoolWork pool_work;
  pool_work.candidates = work;
  pool_work.path_of = [&](std::uint32_t candidate) { return paths[candidate].string(); };
  pool_work.cancelled = &cancelled;
  pool_work.report = [&](std::string_view) { reported.fetch_add(1); };
  DuplicateIdentityPoolCounters counters;
  std::vector<std::optional<FileIdentity>> slots;
  std::optional<std::string> first_error;

  ASSERT_TRUE(run_duplicate_identity_pool(4, pool_work, counters, slots, first_error).has_value());

  EXPECT_FALSE(first_error.has_value());
  ASSERT_EQ(slots.size(), work.size());
  for (std::size_t p = 0; p < work.size(); ++p) {
    EXPECT_EQ(slots[p], identity_of(paths[work[p]])) << "position " << p << ", " << paths[work[p]];
  }
  EXPECT_FALSE(slots[0].has_value());  // the name that is gone: no identity, no error
  EXPECT_EQ(reported.load(), static_cast<int>(work.size()));
  EXPECT_GE(counters.peak.load(), 1u);
  EXPECT_LE(counters.peak.load(), 4u);
  EXPECT_EQ(counters.in_flight.load(), 0u);
}

// Cancelled while the pool runs: the file being read finishes, no later file
// is read, and the one cancellation text is the pool's first error. With the
// scan cancelled before it starts, every worker that takes a file sends the
// text and only the first is kept.
TEST(DuplicateIdentityPool, CancellationStopsEveryWorkerBeforeItsNextFile) {
  test_support::TempFolder tree{"quillmere-dup-identity"};
  std::vector<fs::path> paths;
  for (int i = 0; i < 6; ++i) paths.push_back(tree.write("f" + std::to_string(i), std::to_string(i)));
  const std::vector<std::uint32_t> work{0, 1, 2, 3, 4, 5};
  struct Case {
    const char* name;
    std::size_t workers;
    bool cancelled_before;
    std::size_t identities_read;
  };
  for (const Case& c : {Case{"cancelled after the first file", 1, false, 1},
                        Case{"cancelled before the pool", 3, true, 0}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> cancelled{c.cancelled_before};
    std::vector<std::string> read;
    DuplicateIdentityPoolWork pool_work;
    pool_work.candidates = work;
    pool_work.path_of = [&](std::uint32_t candidate) { return paths[candidate].string(); };
    pool_work.cancelled = &cancelled;
    pool_work.report = [&](std::string_view path) {
      read.emplace_back(path);  // one worker reads in the first case, none in the second
      cancelled.store(true);
    };
    DuplicateIdentityPoolCounters counters;
    std::vector<std::optional<FileIdentity>> slots;
    std::optional<std::string> first_error;

    ASSERT_TRUE(run_duplicate_identity_pool(c.workers, pool_work, counters, slots, first_error).has_value());

    EXPECT_EQ(first_error, std::optional<std::string>("operation cancelled"));
    EXPECT_TRUE(counters.stop.load());
    EXPECT_EQ(read.size(), c.identities_read);
    std::size_t filled = 0;
    for (const auto& slot : slots) filled += slot.has_value() ? 1 : 0;
    EXPECT_EQ(filled, c.identities_read);
    if (c.identities_read == 1) {
      EXPECT_EQ(slots[0], identity_of(paths[0]));
    }
    EXPECT_LE(counters.next.load(), work.size() + c.workers);
  }
}

// The identity step over a listing of real files: the names whose listed
// identity another candidate of their size shares are read again on the
// pool; of one file's names the first in path order stays, a name gone
// since the listing leaves as unavailable, and a size left with one name drops.
TEST(DuplicateIdentityStep, SharedHintsAreReadAgainAndAliasesAndVanishedNamesLeave) {
  test_support::TempFolder tree{"quillmere-dup-identity"};
  const fs::path root = tree.path();
  tree.write("a", "0123456789");
  fs::create_hard_link(root / "a", root / "a-link");
  tree.write("b", "9876543210");
  tree.write("t/one", "three names");
  fs::create_hard_link(root / "t/one", root / "t/three");
  fs::create_hard_link(root / "t/one", root / "t/two");
  tree.write("t/other", "other names");
  tree.write("x", "twelve bytes");
  fs::create_hard_link(root / "x", root / "x-link");
  tree.write("y", "twelve-bytes");

  DuplicateScanTable table;
  std::vector<std::uint32_t> candidates;
  for (const char* folder_name : {"", "t"}) {
    const fs::path folder_path = folder_name[0] == '\0' ? root : root / folder_name;
    const std::uint32_t folder = table.add_folder(folder_path.string());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_path)) {
      if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    for (const auto& name : names) {
      const auto status = platform::host::symlink_status(folder_path / name);
      ASSERT_TRUE(status.has_value());
      ASSERT_TRUE(table
                      .add_file(folder, name,
                                {status->size, status->allocated_bytes, status->modified_ns, status->changed_ns,
                                 status->identity.device, status->identity.inode})
                      .has_value());
    }
  }
  candidates = group_candidates_by_size(table);
  // "x" goes after the listing: its twin "x-link" is then the one name of its file.
  fs::remove(root / "x");

  std::atomic<bool> cancelled{false};
  std::vector<std::string> walked;
  std::atomic<int> pooled{0};
  const auto step = resolve_duplicate_candidate_identities(
      table, candidates, 4, cancelled, [&](std::uint32_t position) { walked.push_back(table.file_path(position)); },
      [&](std::string_view) { pooled.fetch_add(1); });
  ASSERT_TRUE(step.has_value()) << step.error().diagnostic;

  std::vector<std::string> kept;
  for (const auto position : step->kept) kept.push_back(table.file_path(position).substr(root.string().size()));
  std::ranges::sort(kept);
  EXPECT_EQ(kept, (std::vector<std::string>{"/a", "/b", "/t/one", "/t/other", "/x-link", "/y"}));
  EXPECT_EQ(step->identity_hints, candidates.size());
  EXPECT_EQ(step->identity_hints_verified, 7u);  // a, a-link, x, x-link, one, three, two
  EXPECT_EQ(step->identity_workers, 4u);
  EXPECT_GE(step->identity_peak_in_flight, 1u);
  EXPECT_EQ(step->aliases_filtered, 3u);      // a-link, three, two
  EXPECT_EQ(step->identity_unavailable, 1u);  // x
  EXPECT_EQ(pooled.load(), 7);
  EXPECT_EQ(walked.size(), candidates.size() - 7);  // b, t/other and y, read from the listing alone
}

// Three names of one file and an identity worker count of four: the pool runs
// three workers, one per file, and keeps the first name in path order, though
// it was listed last. A cancelled scan
// ends the step with the cancellation text whether or not the pool runs.
TEST(DuplicateIdentityStep, WorkersNeverOutnumberTheFilesAndCancellationEndsTheStep) {
  test_support::TempFolder tree{"quillmere-dup-identity"};
  const fs::path root = tree.path();
  tree.write("one", "same size 1");
  fs::create_hard_link(root / "one", root / "two");
  fs::create_hard_link(root / "one", root / "three");
  tree.write("four", "same size 2");
  DuplicateScanTable table;
  const std::uint32_t folder = table.add_folder(root.string());
  for (const char* name : {"two", "three", "one", "four"}) {
    const auto status = platform::host::symlink_status(root / name);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(table
                    .add_file(folder, name,
                              {status->size, status->allocated_bytes, status->modified_ns, status->changed_ns,
                               status->identity.device, status->identity.inode})
                    .has_value());
  }
  const auto candidates = group_candidates_by_size(table);
  std::atomic<bool> cancelled{false};
  const auto step = resolve_duplicate_candidate_identities(table, candidates, 4, cancelled, {}, {});
  ASSERT_TRUE(step.has_value()) << step.error().diagnostic;
  EXPECT_EQ(step->identity_workers, 3u);
  EXPECT_LE(step->identity_peak_in_flight, 3u);
  std::vector<std::string> kept;
  for (const auto position : step->kept) kept.push_back(std::string(table.file_name(position)));
  std::ranges::sort(kept);
  EXPECT_EQ(kept, (std::vector<std::string>{"four", "one"}));

  cancelled.store(true);
  const auto stopped = resolve_duplicate_candidate_identities(table, candidates, 4, cancelled, {}, {});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code, shared::error::CoreErrorCode::OperationCancelled);
  EXPECT_EQ(stopped.error().diagnostic, "operation cancelled");
}

// Candidates stand by size, device and inode, then listing position, whatever devices the folders
// and single files are on (a folder's device is its first file's; a file elsewhere is kept beside the
// records), and a size only one file has leaves.
TEST(DuplicateSizeGroups, CandidatesStandBySizeDeviceAndInodeAcrossDevices) {
  DuplicateScanTable table;
  struct Listed {
    const char* name;
    std::uint64_t size, device, inode;
  };
  const std::uint32_t on_nine = table.add_folder("/r/nine");
  const std::uint32_t on_two = table.add_folder("/r/two");
  const std::vector<std::pair<std::uint32_t, Listed>> files{
      {on_nine, {"a", 10, 9, 5}},   {on_nine, {"b", 10, 9, 3}},         {on_nine, {"c", 7, 9, 1}},
      {on_nine, {"d", 10, 2, 8}},   {on_nine, {"e", 99, 9, 4}},         {on_two, {"f", 10, 2, 1}},
      {on_two, {"g", 10, 40, 1}},   {on_two, {"h", 7, 2, 6}},           {on_two, {"i", 10, 9, 3}},
      {on_two, {"j", 1ULL << 40, 2, 1ULL << 35}}, {on_nine, {"k", 1ULL << 40, 9, 2}}, {on_two, {"l", 10, 2, 1}},
      {on_nine, {"m", 10, 5, 0}},   {on_nine, {"n", 10, 4, 7}},
  };
  for (const auto& [folder, f] : files) {
    ASSERT_TRUE(table.add_file(folder, f.name, {f.size, f.size, 0, 0, f.device, f.inode}).has_value());
  }
  std::vector<std::string> order;
  for (const auto position : group_candidates_by_size(table)) order.emplace_back(table.file_name(position));
  // Size 7: c (9, 1) after h (2, 6). Size 10: device 2 (f and l share inode 1: listing order; then d),
  // devices 4 and 5 (files of no folder's device), device 9 (b and i share inode 3), device 40. Size 99
  // is alone. 2^40: j on device 2 before k on 9.
  EXPECT_EQ(order, (std::vector<std::string>{"h", "c", "f", "l", "d", "n", "m", "b", "i", "a", "g", "j", "k"}));
}

// A listing of a large tree spans several chunks of records, and its sizes are ranked by every
// processor: each file reads back as listed across the chunks' edges, and the candidates stand as
// a plain sort of the files' numbers would put them. A rescan's listing prepares records for as
// many files as the listing before it: fewer files, or more, read back alike.
TEST(DuplicateSizeGroups, AListingOfManyChunksReadsBackAndGroupsAsASortOfItsNumbers) {
  constexpr std::uint32_t kFiles = 70'000;  // past two chunks of records
  constexpr std::uint32_t kFolders = 7;
  struct Numbers {
    std::uint64_t size, device, inode;
  };
  // Sizes mostly shared by three files, one file in a hundred with a size of its own; two devices;
  // inode numbers falling as the positions rise, one of them repeated across sizes.
  const auto numbers_of = [](std::uint32_t i) {
    const std::uint64_t size = i % 100 == 0 ? 1'000'000 + i : 1 + (i * 7919U) % (kFiles / 3);
    return Numbers{size, i % 5 == 0 ? 2U : 9U, i % 11 == 0 ? 4U : 1'000 + (kFiles - i)};
  };
  const auto list = [&](DuplicateScanTable& table, std::uint32_t count) {
    std::vector<std::uint32_t> folders;
    for (std::uint32_t f = 0; f < kFolders; ++f) folders.push_back(table.add_folder("/r/" + std::to_string(f)));
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto n = numbers_of(i);
      const auto added = table.add_file(folders[i % kFolders], "f" + std::to_string(i),
                                        {n.size, n.size, static_cast<std::int64_t>(i), 0, n.device, n.inode});
      ASSERT_TRUE(added.has_value()) << added.error();
      ASSERT_EQ(*added, i);
    }
    table.drop_unused_records();
  };
  const auto read_back = [&](const DuplicateScanTable& table, std::uint32_t count) {
    EXPECT_EQ(table.file_count(), count);
    for (const std::uint32_t i : {0U, 4095U, 4096U, 32767U, 32768U, 32769U, 39999U, 65535U, 65536U, kFiles - 1}) {
      if (i >= count) continue;
      SCOPED_TRACE(i);
      const auto n = numbers_of(i);
      EXPECT_EQ(table.file_path(i), "/r/" + std::to_string(i % kFolders) + "/f" + std::to_string(i));
      EXPECT_EQ(table.file_key(i), (DuplicateScanTable::FileKey{n.size, n.device, n.inode}));
      EXPECT_EQ(table.file(i).modified_ns, static_cast<std::int64_t>(i));
    }
  };
  DuplicateScanTable table;
  list(table, kFiles);
  read_back(table, kFiles);
  for (const auto& [prepared, listed] : {std::pair{kFiles, 40'000U}, std::pair{30'000U, kFiles}}) {
    SCOPED_TRACE(prepared);
    DuplicateScanTable again;
    again.prepare_records(prepared);
    list(again, listed);
    read_back(again, listed);
  }
  std::vector<std::uint32_t> expected(kFiles);
  for (std::uint32_t i = 0; i < kFiles; ++i) expected[i] = i;
  const auto key = [&](std::uint32_t i) {
    const auto n = numbers_of(i);
    return std::tuple{n.size, n.device, n.inode, i};
  };
  std::sort(expected.begin(), expected.end(), [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
  std::vector<std::uint32_t> shared;
  for (std::size_t begin = 0, end = 0; begin < expected.size(); begin = end) {
    end = begin + 1;
    while (end < expected.size() && numbers_of(expected[end]).size == numbers_of(expected[begin]).size) ++end;
    if (end - begin >= 2) shared.insert(shared.end(), expected.begin() + begin, expected.begin() + end);
  }
  EXPECT_EQ(group_candidates_by_size(table), shared);
}

}  // namespace
}  // namespace quillmere::core::storage::duplicates
