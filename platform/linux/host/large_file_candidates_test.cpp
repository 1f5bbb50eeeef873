#include "platform/host/large_file_candidates.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::host {
namespace {

namespace fs = std::filesystem;

// A file of `size` logical bytes without writing them: the listing judges by
// the size alone, so holes keep the fixture small.
void make_sized(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

struct Listed {
  std::expected<LargeFileCandidateSummary, LargeFileCandidateScanError> answer;
  std::vector<std::string> paths;
};

Listed list(LargeFileCandidateRequest request, int fail_at = -1) {
  Listed out;
  int calls = 0;
  out.answer = scan_large_file_candidates(request, [&](std::string path) -> std::expected<void, std::string> {
    ++calls;
    out.paths.push_back(std::move(path));
    if (calls == fail_at) return std::unexpected(std::string("sink is full"));
    return {};
  });
  std::ranges::sort(out.paths);
  return out;
}

TEST(LargeFileCandidates, DeliversFilesFromTheMinimumAndPrunesExcludedAndProtectedDirectories) {
  test_support::TempFolder folder;
  const fs::path root = folder.path();
  make_sized(root / "exact.bin", 1000);
  make_sized(root / "below.bin", 999);
  make_sized(root / "deep/a/b/big.bin", 5000);
  make_sized(root / "excluded/big.bin", 5000);
  make_sized(root / "protected/big.bin", 5000);
  make_sized(root / "walked/excluded-file.bin", 5000);
  fs::create_symlink(root / "deep", root / "link-to-deep");
  fs::create_symlink(root / "exact.bin", root / "link-to-file");

  LargeFileCandidateRequest request;
  request.root = root.string();
  request.minimum_bytes = 1000;
  // A file named in the exclusions is still delivered: only directories are pruned.
  request.excluded_paths = {(root / "excluded").string(), (root / "walked/excluded-file.bin").string()};
  request.is_protected_directory = [&](std::string_view d) { return d == (root / "protected").string(); };
  const auto listed = list(request);
  ASSERT_TRUE(listed.answer.has_value());
  EXPECT_EQ(listed.paths, (std::vector<std::string>{(root / "deep/a/b/big.bin").string(), (root / "exact.bin").string(),
                                                    (root / "walked/excluded-file.bin").string()}));
  const auto& summary = *listed.answer;
  EXPECT_EQ(summary.strategy, kLargeFileEnumerationStrategy);
  EXPECT_EQ(summary.candidate_count, 3u);
  // Two links and the protected folder; the excluded folder leaves no trace.
  EXPECT_EQ(summary.skipped_count, 3u);
  // root, deep, deep/a, deep/a/b, walked
  EXPECT_EQ(summary.native_directory_reads, 5u);
  EXPECT_EQ(summary.peak_in_flight_candidates, 1u);
  EXPECT_EQ(summary.producer_backpressure_ms, summary.consumer_ms);

  request.minimum_bytes = 0;  // every file reached, empty ones too
  make_sized(root / "empty.bin", 0);
  EXPECT_EQ(list(request).paths.size(), 5u);
}

TEST(LargeFileCandidates, StopsOnTheSinksErrorAndOnCancellation) {
  test_support::TempFolder folder;
  for (int i = 0; i < 5; ++i) make_sized(folder.path() / ("f" + std::to_string(i)), 10);
  LargeFileCandidateRequest request;
  request.root = folder.path().string();
  request.minimum_bytes = 1;

  const auto refused = list(request, 3);
  EXPECT_EQ(refused.paths.size(), 3u);
  ASSERT_FALSE(refused.answer.has_value());
  ASSERT_TRUE(std::holds_alternative<LargeFileCandidateSinkFailed>(refused.answer.error()));
  EXPECT_EQ(std::get<LargeFileCandidateSinkFailed>(refused.answer.error()).text, "sink is full");

  // Cancelled while the consumer works: noticed at the next entry, no partial summary.
  bool cancel = false;
  request.is_cancelled = [&] { return cancel; };
  int delivered = 0;
  const auto answer = scan_large_file_candidates(request, [&](std::string) -> std::expected<void, std::string> {
    ++delivered;
    cancel = true;
    return {};
  });
  EXPECT_EQ(delivered, 1);
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(std::holds_alternative<LargeFileCandidatesCancelled>(answer.error()));
}

TEST(LargeFileCandidates, AnUnreadableRootFailsAndAnUnreadableSubdirectoryIsSkipped) {
  test_support::TempFolder folder;
  LargeFileCandidateRequest request;
  request.root = (folder.path() / "missing").string();
  const auto missing = list(request);
  ASSERT_FALSE(missing.answer.has_value());
  ASSERT_TRUE(std::holds_alternative<LargeFileCandidatesFailed>(missing.answer.error()));
  EXPECT_EQ(std::get<LargeFileCandidatesFailed>(missing.answer.error()).text,
            "scan_root_enumeration_failed error_kind=NotFound os_error=Some(2)");

  // A subdirectory that vanishes between its listing and its own read: the
  // same path as one the scan may not read, and it needs no privilege to stage.
  make_sized(folder.path() / "vanishing/inner.bin", 10);
  make_sized(folder.path() / "kept.bin", 10);
  request.root = folder.path().string();
  request.minimum_bytes = 1;
  request.is_protected_directory = [](std::string_view directory) {
    fs::remove_all(fs::path(directory));
    return false;
  };
  test_support::LogCapture logs;
  const auto listed = list(request);
  ASSERT_TRUE(listed.answer.has_value());
  EXPECT_EQ(listed.paths, std::vector<std::string>{(folder.path() / "kept.bin").string()});
  EXPECT_EQ(listed.answer->skipped_count, 1u);
  EXPECT_EQ(listed.answer->native_directory_reads, 2u);
  EXPECT_EQ(logs.events("linux_large_file_directory_skipped"),
            std::vector<std::string>{"linux_large_file_directory_skipped error_kind=NotFound os_error=Some(2)"});
}

TEST(AllocatedRanges, TellsHolesFromData) {
  test_support::TempFolder folder;
  const fs::path sparse = folder.path() / "sparse.bin";
  make_sized(sparse, 8 << 20);
  const fs::path written = folder.write("written.bin", std::string(4096, 'x'));
  const fs::path empty = folder.write("empty.bin", "");
  const auto state = [](const fs::path& path, std::int64_t length) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto answer = query_file_allocated_ranges(fd, length);
    ::close(fd);
    return answer;
  };
  struct Case {
    const fs::path* file;
    std::int64_t length;
    AllocatedRangeState expected;
  };
  const Case cases[] = {
      {&sparse, 8 << 20, AllocatedRangeState::NoAllocatedData},
      {&written, 4096, AllocatedRangeState::HasAllocatedData},
      {&empty, 0, AllocatedRangeState::NoAllocatedData},
      {&written, -1, AllocatedRangeState::Indeterminate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file->filename().string() + " length=" + std::to_string(c.length));
    const auto answer = state(*c.file, c.length);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, c.expected);
  }
  const auto closed = query_file_allocated_ranges(-1, 10);
  EXPECT_FALSE(closed.has_value());
}

}  // namespace
}  // namespace quillmere::platform::host
