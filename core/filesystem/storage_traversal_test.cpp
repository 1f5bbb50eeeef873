#include "core/filesystem/storage_traversal.h"

#include "core/filesystem/path_relations.h"
#include "core/filesystem/scan_log.h"
#include "platform/host/entry_metadata.h"
#include "platform/host/file_system.h"
#include "test_support/allocated_file.h"
#include "test_support/bind_mount.h"
#include "test_support/death_test_style.h"
#include "test_support/descriptor_limit.h"
#include "test_support/host_fixtures.h"
#include "test_support/log_capture.h"
#include "test_support/special_files.h"
#include "test_support/temp_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

namespace quillmere::core::filesystem {
namespace {

namespace fs = std::filesystem;
using shared::protected_paths::ProtectionMode;

// Gives a file a modification time 100 seconds before 1970.
void set_time_before_1970(const std::string& path) {
  fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{-100}}));
}

// A temporary tree; sizes are written as real bytes so that blocks are allocated.
class TempTree {
 public:
  [[nodiscard]] std::string root() const { return folder_.path().string(); }
  // Plain system calls: a stream per file costs several times as much in the sanitizer build.
  std::string file(const std::string& rel, std::size_t size) {
    const fs::path target = folder_.path() / rel;
    fs::create_directories(target.parent_path());
    const int fd = ::open(target.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    const std::string bytes(size, 'x');
    if (fd < 0 || ::write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) std::abort();
    ::close(fd);
    return target.string();
  }
  // A file whose blocks are reserved without being written: its size on disk counts like written bytes.
  std::string allocated(const std::string& rel, std::uint64_t size) {
    const fs::path target = folder_.path() / rel;
    if (!test_support::write_allocated_file(target, size, size)) std::abort();
    return target.string();
  }
  std::string dir(const std::string& rel) {
    fs::create_directories(folder_.path() / rel);
    return path(rel);
  }
  [[nodiscard]] std::string path(const std::string& rel) const { return (folder_.path() / rel).string(); }

 private:
  test_support::TempFolder folder_;
};

struct Sum {
  std::uint64_t logical = 0;
  std::uint64_t allocated = 0;
  std::uint64_t files = 0;
};

Sum sum_files(const std::string& root) {
  Sum s;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    s.logical += static_cast<std::uint64_t>(st.st_size);
    s.allocated += static_cast<std::uint64_t>(st.st_blocks) * 512;
    s.files += 1;
  }
  return s;
}

TraversalResult scan(const std::string& root, ProtectionMode mode = ProtectionMode::item,
                     std::vector<std::string> exclusions = {}) {
  TraversalRequest request;
  request.root = root;
  request.protection_mode = mode;
  request.scanned_at_ms = 1234;
  request.exclusion_roots = std::move(exclusions);
  auto result = analyze_by_traversal(std::move(request));
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().diagnostic);
  return std::move(*result);
}

TEST(StorageTraversal, TotalsEqualTheSumOfTheFilesAtEveryLevel) {
  TempTree tree;
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 7; ++f)
      tree.file("a" + std::to_string(d) + "/b/c" + std::to_string(f % 3) + "/f" + std::to_string(f), 1000 * f + d);
    tree.file("top" + std::to_string(d), 5000 + d);
  }
  tree.dir("empty/deeper");
  const auto result = scan(tree.root());
  const Sum expected = sum_files(tree.root());
  EXPECT_EQ(result.root_record.logical_bytes, expected.logical);
  EXPECT_EQ(result.root_record.allocated_bytes, expected.allocated);
  EXPECT_EQ(result.root_record.file_count, expected.files);
  EXPECT_EQ(result.root_record.skipped_count, 0U);
  EXPECT_TRUE(result.root_record.content_fingerprint.has_value());
  EXPECT_EQ(result.root_record.scanned_at_ms, 1234U);
  // Every directory is recorded, and each record covers its own subtree.
  for (const auto& e : fs::recursive_directory_iterator(tree.root())) {
    if (!e.is_directory()) continue;
    const auto* record = result.index.directories.find(e.path().string());
    ASSERT_NE(record, nullptr) << e.path();
    const Sum sub = sum_files(e.path().string());
    EXPECT_EQ(record->logical_bytes, sub.logical) << e.path();
    EXPECT_EQ(record->file_count, sub.files) << e.path();
  }
  ASSERT_NE(result.index.directories.find(tree.root()), nullptr);
  EXPECT_EQ(*result.index.directories.find(tree.root()), result.root_record);
}

TEST(StorageTraversal, FingerprintIsStableAndFollowsChangesBelow) {
  TempTree tree;
  tree.file("x/y/one", 10);
  tree.file("x/two", 20);
  const auto first = scan(tree.root());
  const auto again = scan(tree.root());
  EXPECT_EQ(first.root_record.content_fingerprint, again.root_record.content_fingerprint);
  tree.file("x/y/one", 11);
  const auto changed = scan(tree.root());
  EXPECT_NE(first.root_record.content_fingerprint, changed.root_record.content_fingerprint);
  EXPECT_NE(first.index.directories.find(tree.path("x/y"))->content_fingerprint,
            changed.index.directories.find(tree.path("x/y"))->content_fingerprint);
}

TEST(StorageTraversal, LinksAreSkippedAndNeverFollowed) {
  TempTree tree;
  TempTree outside;
  outside.file("big", 4096);
  tree.file("sub/real", 100);
  fs::create_directory_symlink(outside.root(), tree.path("sub/link-to-dir"));
  fs::create_symlink(outside.path("big"), tree.path("file-link"));
  const auto result = scan(tree.root());
  EXPECT_EQ(result.root_record.file_count, 1U);
  EXPECT_EQ(result.root_record.logical_bytes, 100U);
  EXPECT_EQ(result.root_record.skipped_count, 2U);
  EXPECT_FALSE(result.root_record.content_fingerprint.has_value());
  EXPECT_FALSE(result.index.directories.find(tree.path("sub"))->content_fingerprint.has_value());
  EXPECT_EQ(result.index.directories.find(tree.path("sub/link-to-dir")), nullptr);
}

TEST(StorageTraversal, AnotherDeviceIsAMountPointAndIsNotDescended) {
  // /proc, /sys and /dev are separate file systems on every Linux machine.
  const auto root = read_path_metadata("/");
  const auto proc_alone = read_path_metadata("/proc");
  ASSERT_TRUE(root && proc_alone);
  ASSERT_NE(root->device, proc_alone->device);
  auto root_directory = platform::host::open_directory("/");
  ASSERT_TRUE(root_directory);
  const auto m = read_entry_metadata_at(root_directory->get(), "proc", root->device);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is_link_or_placeholder());
  EXPECT_TRUE(m->is_name_surrogate());
  EXPECT_FALSE(m->is_physical_directory());
  EXPECT_TRUE(proc_alone->is_physical_directory());
}

TEST(StorageTraversal, AMountedFileSystemBelowTheRootIsNotEntered) {
  TempTree tree;
  tree.file("plain", 10);
  const auto mount_point = tree.dir("mounted");
  if (::mount("none", mount_point.c_str(), "tmpfs", 0, nullptr) != 0) GTEST_SKIP() << "cannot mount here";
  std::ofstream(mount_point + "/inside") << std::string(5000, 'x');
  const auto result = scan(tree.root());
  ::umount(mount_point.c_str());
  EXPECT_EQ(result.root_record.file_count, 1U);
  EXPECT_EQ(result.root_record.logical_bytes, 10U);
  EXPECT_EQ(result.root_record.skipped_count, 1U);
  EXPECT_EQ(result.index.directories.find(mount_point), nullptr);
}

// A bind mount keeps the device number of the disk it shows: a chroot below
// the root with its home bound from a folder elsewhere, and a single file
// bound onto a path. Neither is entered or counted.
TEST(StorageTraversal, ABindMountOfTheSameDiskIsNotEntered) {
  TempTree elsewhere;
  elsewhere.file("docs/thesis.odt", 7000);
  const std::string hosts = elsewhere.file("hosts", 300);
  TempTree tree;
  tree.file("plain", 10);
  const auto home = tree.dir("chroot/home");
  const auto bound_file = tree.file("chroot/etc-hosts", 0);
  test_support::BindMount home_mount(elsewhere.path("docs"), home);
  test_support::BindMount file_mount(hosts, bound_file);
  if (!home_mount.failure().empty() || !file_mount.failure().empty()) GTEST_SKIP() << home_mount.failure();
  ASSERT_EQ(read_path_metadata(home)->device, read_path_metadata(tree.root())->device);

  const auto result = scan(tree.root());
  EXPECT_EQ(result.root_record.file_count, 1U);
  EXPECT_EQ(result.root_record.logical_bytes, 10U);
  EXPECT_EQ(result.root_record.skipped_count, 2U);
  EXPECT_EQ(result.index.directories.find(home), nullptr);
}

TEST(StorageTraversal, DeletionStagingFoldersAreLeftOutAndLogged) {
  TempTree tree;
  tree.file("kept/a", 10);
  tree.file(".quillmere-delete-4242-7/target/big", 9000);
  tree.file("deep/.quillmere-delete-1-1/target", 300);
  // Only the exact pattern, and only folders: these are the user's.
  tree.file(".quillmere-delete-1-x/c", 20);
  tree.file(".quillmere-delete-12-3", 40);
  std::optional<test_support::LogCapture> capture;
  capture.emplace();
  const auto result = scan(tree.root());
  auto lines = capture->events("analysis_deletion_staging_folder_skipped");
  capture.reset();
  EXPECT_EQ(result.root_record.file_count, 3U);
  EXPECT_EQ(result.root_record.logical_bytes, 70U);
  EXPECT_EQ(result.root_record.skipped_count, 0U);
  EXPECT_EQ(result.index.directories.find(tree.path(".quillmere-delete-4242-7")), nullptr);
  EXPECT_EQ(result.index.directories.find(tree.path(".quillmere-delete-4242-7/target")), nullptr);
  EXPECT_EQ(result.index.directories.find(tree.path("deep/.quillmere-delete-1-1")), nullptr);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "analysis_deletion_staging_folder_skipped path=" + tree.path(".quillmere-delete-4242-7"),
                       "analysis_deletion_staging_folder_skipped path=" + tree.path("deep/.quillmere-delete-1-1"),
                   }));

  for (const auto& [name, staging] : std::vector<std::pair<std::string, bool>>{
           {".quillmere-delete-1-1", true},
           {".quillmere-delete-123456-98765", true},
           {".quillmere-delete-1-", false},
           {".quillmere-delete--1", false},
           {".quillmere-delete-1-2-3", false},
           {".quillmere-delete-a-1", false},
           {"quillmere-delete-1-1", false},
           {".quillmere-delete-1-1 ", false},
       }) {
    EXPECT_EQ(is_deletion_staging_name(name), staging) << name;
  }
}

TEST(StorageTraversal, ExcludedEntriesLeaveNoTrace) {
  TempTree tree;
  tree.file("keep/a", 10);
  tree.file("skip/b", 500);
  tree.file("keep/skip-too/c", 700);
  const auto full = scan(tree.root());
  const auto excluded = scan(tree.root(), ProtectionMode::item, {tree.path("skip"), tree.path("keep/skip-too/")});
  EXPECT_EQ(excluded.root_record.file_count, 1U);
  EXPECT_EQ(excluded.root_record.logical_bytes, 10U);
  EXPECT_EQ(excluded.root_record.skipped_count, 0U);
  EXPECT_TRUE(excluded.root_record.content_fingerprint.has_value());
  EXPECT_NE(excluded.root_record.content_fingerprint, full.root_record.content_fingerprint);
  EXPECT_EQ(excluded.index.directories.find(tree.path("skip")), nullptr);
}

TEST(StorageTraversal, ProtectedEntriesAreSkipped) {
  TempTree tree;
  tree.file("system/x", 10);
  tree.file("home/y", 20);
  TraversalRequest request;
  request.root = tree.root();
  const std::string protected_path = tree.path("system");
  request.is_protected = [&](std::string_view path, ProtectionMode) { return path == protected_path; };
  const auto result = analyze_by_traversal(std::move(request));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->root_record.file_count, 1U);
  EXPECT_EQ(result->root_record.skipped_count, 1U);
}

// Every kind of skip the page can show, each with its path and reason; a
// smaller log keeps the first entries but counts them all.
TEST(StorageTraversal, SkippedEntriesAreLoggedWithTheirReasonsAndBounded) {
  TempTree elsewhere;
  elsewhere.file("docs/thesis.odt", 7000);
  TempTree tree;
  tree.file("system/x", 10);
  tree.file("home/y", 20);
  const auto old = tree.file("home/old", 10);
  set_time_before_1970(old);
  ASSERT_EQ(::symlink("/etc", tree.path("home/link").c_str()), 0);
  const auto bound = tree.dir("chroot/home");
  test_support::BindMount mount(elsewhere.path("docs"), bound);
  if (!mount.failure().empty()) GTEST_SKIP() << mount.failure();

  const std::string protected_path = tree.path("system");
  auto walk = [&](SkippedEntryLog& log) {
    TraversalRequest request;
    request.root = tree.root();
    request.is_protected = [&](std::string_view path, ProtectionMode) { return path == protected_path; };
    request.skipped_entries = &log;
    auto result = analyze_by_traversal(std::move(request));
    EXPECT_TRUE(result);
    return result ? result->root_record.skipped_count : 0;
  };

  SkippedEntryLog all;
  EXPECT_EQ(walk(all), 4U);
  EXPECT_EQ(all.total(), 4U);
  EXPECT_EQ(all.take(), (std::vector<SkippedEntry>{{bound, SkipReason::mountPoint},
                                                   {tree.path("home/link"), SkipReason::link},
                                                   {old, SkipReason::noTimestamp},
                                                   {protected_path, SkipReason::protectedPath}}));

  SkippedEntryLog first_two(2);
  walk(first_two);
  EXPECT_EQ(first_two.total(), 4U);
  EXPECT_EQ(first_two.take().size(), 2U);
}

TEST(StorageTraversal, LargeFilesAtTheThresholdAreRecorded) {
  TempTree tree;
  // Not sparse: the size on disk decides, so the blocks are real.
  const auto at = tree.allocated("d/at", kLargeFileThresholdBytes);
  const auto below = tree.allocated("below", kLargeFileThresholdBytes - 4096);
  const auto result = scan(tree.root());
  const auto* record = result.index.large_files.find(at);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->logical_bytes, kLargeFileThresholdBytes);
  EXPECT_GE(record->allocated_bytes, kLargeFileThresholdBytes);
  EXPECT_EQ(result.index.large_files.find(below), nullptr);
}

TEST(StorageTraversal, LargeFileModeKeepsOnlyTheRootRecordAndNoFingerprints) {
  TempTree tree;
  tree.file("a/b/c", 10);
  const auto result = scan(tree.root(), ProtectionMode::file);
  EXPECT_EQ(result.index.directories.size(), 1U);
  EXPECT_FALSE(result.root_record.content_fingerprint.has_value());
  EXPECT_EQ(result.root_record.file_count, 1U);
}

TEST(StorageTraversal, EmptyRootHasAFingerprintOverNothingInAnalysisMode) {
  TempTree tree;
  const auto result = scan(tree.root());
  EXPECT_EQ(result.root_record, (DirectoryRecord{0, 0, 0, 0, 1234, metadata_directory_fingerprint({})}));
}

TEST(StorageTraversal, PreEpochFileCountsButIsSkippedForTheFingerprint) {
  TempTree tree;
  const auto old = tree.file("old", 10);
  set_time_before_1970(old);
  const auto analysis = scan(tree.root());
  EXPECT_EQ(analysis.root_record.file_count, 1U);
  EXPECT_EQ(analysis.root_record.skipped_count, 1U);
  EXPECT_EQ(scan(tree.root(), ProtectionMode::file).root_record.skipped_count, 0U);
}

TEST(StorageTraversal, UnreadableRootMetadataFailsTheScan) {
  TraversalRequest request;
  request.root = "/nonexistent-quillmere-root/x";
  const auto result = analyze_by_traversal(std::move(request));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, shared::error::CoreErrorCode::OperationFailed);
  EXPECT_EQ(result.error().diagnostic, "failed to read scan-root metadata: No such file or directory");
}

TEST(StorageTraversal, ARootThatIsNotADirectoryIsOneSkippedEntry) {
  TempTree tree;
  const auto file = tree.file("plain", 10);
  for (ProtectionMode mode : {ProtectionMode::item, ProtectionMode::file}) {
    TraversalRequest request;
    request.root = file;
    request.protection_mode = mode;
    const auto result = analyze_by_traversal(std::move(request));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->root_record.skipped_count, 1U);
    EXPECT_EQ(result->index.directories.size(), 1U);
  }
}

TEST(StorageTraversal, VeryDeepTreesAreWalkedWhole) {
  TempTree tree;
  // Deeper than any path the system would accept as one text: built step by step.
  int fd = ::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
  // Over twice the depth at which one thread's stack overflows in the sanitizer
  // build; the cost grows with the square of the depth (every path is whole).
  constexpr int kDepth = 8000;
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  const int file = ::openat(fd, "leaf", O_CREAT | O_WRONLY, 0644);
  ASSERT_EQ(::write(file, "abc", 3), 3);
  ::close(file);
  ::close(fd);
  const auto result = scan(tree.root());
  EXPECT_EQ(result.root_record.file_count, 1U);
  EXPECT_EQ(result.root_record.logical_bytes, 3U);
  EXPECT_EQ(result.index.directories.size(), kDepth + 1U);
  // The removal needs the same step-by-step descent: the path is too long to name.
  std::vector<int> chain{::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY)};
  for (int i = 0; i < kDepth; ++i) chain.push_back(::openat(chain.back(), "d", O_RDONLY | O_DIRECTORY));
  ::unlinkat(chain.back(), "leaf", 0);
  for (int i = kDepth; i > 0; --i) {
    ::close(chain[i]);
    ::unlinkat(chain[i - 1], "d", AT_REMOVEDIR);
  }
  ::close(chain[0]);
}

class CancelAfter : public TraversalProgress {
 public:
  CancelAfter(std::stop_source& source, int directories) : source_(source), left_(directories) {}
  void reset_counts() override {}
  void directory_entered(std::string_view) override {
    if (--left_ == 0) source_.request_stop();
  }
  void entries_counted(std::string_view, std::uint64_t, std::uint64_t) override {}

 private:
  std::stop_source& source_;
  std::atomic<int> left_;
};

TEST(StorageTraversal, CancellationMidScanFailsTheWholeScan) {
  TempTree tree;
  for (int i = 0; i < 40; ++i) tree.file("d" + std::to_string(i) + "/e/f", 10);
  std::stop_source source;
  CancelAfter progress(source, 10);
  TraversalRequest request;
  request.root = tree.root();
  request.progress = &progress;
  request.cancel = source.get_token();
  const auto result = analyze_by_traversal(std::move(request));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, shared::error::CoreErrorCode::OperationCancelled);
}

// Builds `levels` nested "d" folders from `fd` (closed here); every level also
// holds a file and, when `branch`, a side folder "a" with a file: the pending
// side folders keep every level's descriptor wanted until the end.
void build_deep(int fd, int levels, bool branch) {
  for (int i = 0; i < levels; ++i) {
    const int file = ::openat(fd, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (::write(file, "abcd", 4) != 4) std::abort();
    ::close(file);
    if (branch) {
      ::mkdirat(fd, "a", 0755);
      const int side = ::openat(fd, "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      const int inner = ::openat(side, "g", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (::write(inner, "xy", 2) != 2) std::abort();
      ::close(inner);
      ::close(side);
    }
    ::mkdirat(fd, "d", 0755);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
}

// 40 x 40 folders of 6 files, written with plain system calls: a stream per
// file costs several times as much in the sanitizer build.
void build_wide(const std::string& root) {
  for (int i = 0; i < 40; ++i) {
    const std::string outer = root + "/w" + std::to_string(i);
    if (::mkdir(outer.c_str(), 0755) != 0) std::abort();
    for (int j = 0; j < 40; ++j) {
      const std::string folder = outer + "/v" + std::to_string(j);
      if (::mkdir(folder.c_str(), 0755) != 0) std::abort();
      const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      for (int k = 0; k < 6; ++k) {
        const std::string bytes(static_cast<std::size_t>(i + j + k), 'z');
        const int file = ::openat(fd, ("f" + std::to_string(k)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (::write(file, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
        ::close(file);
      }
      ::close(fd);
    }
  }
}

using test_support::DescriptorLimit;
using test_support::TakenDescriptors;

// The limit below which exactly `spare` descriptor numbers are unused now: what
// the test program itself holds (pipes, logs it was started with) varies.
rlim_t limit_leaving_free(std::size_t spare) {
  rlim_t limit = 0;
  for (std::size_t found = 0; found < spare; ++limit) {
    if (::fcntl(static_cast<int>(limit), F_GETFD) < 0) found += 1;
  }
  return limit;
}

// Measures the tree with the usual limit, then several times with `spare`
// descriptors left for the walk; answers 0 only when every run gave the same
// records, with nothing skipped and the given number of bytes.
int scan_repeatedly_under_limit(const std::string& root, std::size_t spare, std::uint64_t logical_bytes) {
  const auto expected = scan(root);
  if (expected.root_record.skipped_count != 0 || expected.root_record.logical_bytes != logical_bytes) {
    std::fprintf(stderr, "usual limit: %llu bytes, %llu skipped\n",
                 static_cast<unsigned long long>(expected.root_record.logical_bytes),
                 static_cast<unsigned long long>(expected.root_record.skipped_count));
    return 2;
  }
  DescriptorLimit lowered(limit_leaving_free(spare));
  for (int run = 0; run < 5; ++run) {
    TraversalRequest request;
    request.root = root;
    request.scanned_at_ms = 1234;
    const auto result = analyze_by_traversal(std::move(request));
    if (!result) {
      std::fprintf(stderr, "run %d failed: %s\n", run, result.error().diagnostic.c_str());
      return 1;
    }
    if (result->root_record != expected.root_record ||
        result->index.directories.size() != expected.index.directories.size()) {
      std::fprintf(stderr, "run %d: %llu bytes, %llu files, %llu skipped\n", run,
                   static_cast<unsigned long long>(result->root_record.logical_bytes),
                   static_cast<unsigned long long>(result->root_record.file_count),
                   static_cast<unsigned long long>(result->root_record.skipped_count));
      return 1;
    }
  }
  return 0;
}

struct DescriptorLimitShape {
  const char* name;
  // Descriptors left for the walk.
  std::size_t spare;
  std::function<void(const std::string&)> build;
  std::uint64_t logical_bytes;
};

std::function<void(const std::string&)> deep_tree_builder(int levels, bool branch) {
  return [=](const std::string& root) { build_deep(::open(root.c_str(), O_RDONLY | O_DIRECTORY), levels, branch); };
}

// The limits are lowered in a death test's child, so that the rest of the
// binary keeps its descriptors; a child that is a fork never lacks a worker
// thread of earlier tests (see death_test_style.h). One test per shape keeps
// each well within the time a test may take.
class StorageTraversalFewDescriptorsDeathTest : public ::testing::TestWithParam<DescriptorLimitShape> {};

TEST_P(StorageTraversalFewDescriptorsDeathTest, TotalsAreExactAndRepeatable) {
  GTEST_FLAG_SET(death_test_style, test_support::death_test_style());
  const DescriptorLimitShape& shape = GetParam();
  EXPECT_EXIT(
      {
        int code = 0;
        {
          TempTree tree;
          shape.build(tree.root());
          code = scan_repeatedly_under_limit(tree.root(), shape.spare, shape.logical_bytes);
        }
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

// The wide tree leaves fewer descriptors than the walk has workers: at times
// every descriptor is held by a worker that waits for another one.
INSTANTIATE_TEST_SUITE_P(
    Shapes, StorageTraversalFewDescriptorsDeathTest,
    ::testing::Values(DescriptorLimitShape{"forty_by_forty_folders_of_six_files", 4, build_wide, 398'400},
                      DescriptorLimitShape{"nested_1500_deep", 56, deep_tree_builder(1500, false), 1500 * 4},
                      DescriptorLimitShape{"nested_600_deep_with_a_side_folder_each", 40, deep_tree_builder(600, true),
                                           600 * 6}),
    [](const ::testing::TestParamInfo<DescriptorLimitShape>& info) { return std::string(info.param.name); });

// With no descriptor at all the root cannot be opened; with one the walk holds
// the root's and can open nothing below it. Neither can ever go on.
TEST(StorageTraversalDescriptorLimitDeathTest, NoDescriptorToBeHadFailsTheScanPlainly) {
  GTEST_FLAG_SET(death_test_style, test_support::death_test_style());
  for (const std::size_t spare : {0U, 1U}) {
    EXPECT_EXIT(
        {
          std::string error;
          {
            TempTree tree;
            tree.file("a/b", 10);
            scan(tree.root());
            {
              DescriptorLimit lowered(64);
              // Every descriptor but `spare` is taken by someone other than the walk.
              const TakenDescriptors taken(spare);
              TraversalRequest request;
              request.root = tree.root();
              const auto result = analyze_by_traversal(std::move(request));
              error = result ? "no failure" : result.error().diagnostic;
            }
          }
          std::fprintf(stderr, "%s\n", error.c_str());
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "the scan ran out of file descriptors: Too many open files")
        << spare << " descriptors spare";
  }
}

// What a listing saw: every folder it entered, every file with the metadata
// that names and dates it, and how many entries it left out.
struct FileListing {
  std::set<std::string> folders;
  std::map<std::string, std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::int64_t, std::uint32_t>> files;
  std::uint64_t skipped = 0;
  bool operator==(const FileListing&) const = default;
};

void list_file(FileListing& listing, const std::string& path, const EntryMetadata& m) {
  listing.files[path] = {m.logical_bytes, m.device, m.inode, m.modified_seconds, m.modified_nanoseconds};
}

// The parallel walk lists, folder by folder, every file of a tree with what a
// home holds, each with the metadata a read of its own path gives: links to
// files and folders, hard links, a bind mount of the same disk, folders
// nobody may read (checked as an unprivileged user), an excluded folder, a
// deletion staging folder and a socket; and a root it cannot read fails.
TEST(StorageTraversal, TheParallelFileListingListsEveryFileOfTheTree) {
  TempTree elsewhere;
  elsewhere.file("docs/thesis.odt", 7000);
  TempTree tree;
  for (int d = 0; d < 24; ++d) {
    for (int f = 0; f < 5; ++f)
      tree.file("d" + std::to_string(d % 6) + "/s" + std::to_string(d) + "/f" + std::to_string(f), 10 * f + d);
  }
  const auto original = tree.file("top", 300);
  tree.file("empty-file", 0);
  fs::create_hard_link(original, tree.path("d0/hard"));
  fs::create_symlink(original, tree.path("d1/file-link"));
  fs::create_symlink(tree.path("d2"), tree.path("d1/folder-link"));
  tree.file("locked/hidden", 40);
  tree.file("d3/locked/hidden", 50);
  tree.file("excluded/kept-out", 60);
  tree.file(".quillmere-delete-12-3/held", 70);
  ASSERT_TRUE(test_support::make_stale_socket(tree.path("d4/agent.sock")));
  const auto bound = tree.dir("d5/bound");
  test_support::BindMount mount(elsewhere.path("docs"), bound);
  if (!mount.failure().empty()) GTEST_SKIP() << mount.failure();
  for (const auto& locked : {tree.path("locked"), tree.path("d3/locked")}) fs::permissions(locked, fs::perms::none);
  fs::permissions(tree.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  const std::vector<std::string> exclusions{tree.path("excluded")};

  // What the walk must list: every folder it enters (the locked ones too, which it cannot list)
  // and every file of the folders it can read, the deletion staging folder's included.
  FileListing expected;
  expected.folders = {tree.root(), tree.path("locked"), tree.path("d3/locked"), tree.path(".quillmere-delete-12-3")};
  std::vector<std::string> files = {original, tree.path("empty-file"), tree.path("d0/hard"), tree.path("d4/agent.sock"),
                                    tree.path(".quillmere-delete-12-3/held")};
  for (int d = 0; d < 24; ++d) {
    const std::string folder = "d" + std::to_string(d % 6);
    expected.folders.insert(tree.path(folder));
    expected.folders.insert(tree.path(folder + "/s" + std::to_string(d)));
    for (int f = 0; f < 5; ++f)
      files.push_back(tree.path(folder + "/s" + std::to_string(d) + "/f" + std::to_string(f)));
  }
  for (const auto& file : files) {
    const auto metadata = platform::host::read_path_metadata(file);
    ASSERT_TRUE(metadata) << file;
    list_file(expected, file, *metadata);
  }
  // The two links, the mount and the two locked folders.
  expected.skipped = 5;

  const auto parallel = [&](const std::string& root) {
    FileListing listing;
    std::mutex mutex;
    TraversalRequest request;
    request.root = root;
    request.protection_mode = ProtectionMode::file;
    request.exclusion_roots = exclusions;
    request.enter_deletion_staging = true;
    bool root_complete = true;
    request.listing = [&](const ListedDirectory& folder) -> std::optional<std::string> {
      std::lock_guard lock(mutex);
      listing.folders.insert(std::string(folder.path));
      if (folder.is_root) root_complete = folder.complete;
      for (const auto& file : folder.files) {
        list_file(listing, std::string(folder.path) + "/" + std::string(file.name), file.metadata);
      }
      return std::nullopt;
    };
    const auto result = analyze_by_traversal(std::move(request));
    if (result) listing.skipped = result->root_record.skipped_count;
    return std::pair{result.has_value() && root_complete, listing};
  };

  const test_support::UnprivilegedUser nobody;
  ASSERT_TRUE(nobody.active());
  const auto [parallel_listed, listed] = parallel(tree.root());
  ASSERT_TRUE(parallel_listed);
  EXPECT_EQ(listed, expected);

  const auto [parallel_root, ignored] = parallel(tree.path("locked"));
  EXPECT_FALSE(parallel_root);
}

// A caller that answers for a whole tree (a leftover's fingerprint, a privacy
// source a clear removes whole) sees what the walk does not measure, decided as
// the walk decides it; a folder listed on its own is decided the same way.
TEST(StorageTraversal, WhatTheWalkLeavesUnmeasuredIsHandedOverAndAFolderListedAloneIsDecidedAlike) {
  TempTree elsewhere;
  elsewhere.file("docs/thesis.odt", 7000);
  TempTree tree;
  const auto top = tree.file("top", 300);
  tree.file("sub/inner", 20);
  fs::create_symlink(top, tree.path("file-link"));
  fs::create_symlink(tree.path("sub"), tree.path("folder-link"));
  fs::create_symlink(tree.root(), tree.path("sub/loop"));
  const auto bound = tree.dir("bound");
  test_support::BindMount mount(elsewhere.path("docs"), bound);
  if (!mount.failure().empty()) GTEST_SKIP() << mount.failure();

  enum class Kind { file, folder, link, mount };
  const auto kind_of = [](const EntryMetadata& m) {
    if (m.reparse_tag == kReparseTagMountPoint) return Kind::mount;
    if (m.is_link_or_placeholder()) return Kind::link;
    return m.is_directory() ? Kind::folder : Kind::file;
  };
  const std::map<std::string, Kind> expected{
      {"bound", Kind::mount},    {"file-link", Kind::link}, {"folder-link", Kind::link}, {"sub", Kind::folder},
      {"sub/inner", Kind::file}, {"sub/loop", Kind::link},  {"top", Kind::file}};

  for (const bool asked : {true, false}) {
    std::mutex mutex;
    std::map<std::string, Kind> seen;
    bool handed_unmeasured = false;
    TraversalRequest request;
    request.root = tree.root();
    request.protection_mode = ProtectionMode::file;
    request.list_unmeasured = asked;
    request.listing = [&](const ListedDirectory& folder) -> std::optional<std::string> {
      std::lock_guard lock(mutex);
      EXPECT_TRUE(folder.opened && folder.complete);
      EXPECT_EQ(folder.metadata == nullptr, folder.is_root);
      if (folder.metadata) seen[path_below_root(tree.root(), folder.path, "")] = kind_of(*folder.metadata);
      for (const auto& file : folder.files)
        seen[path_below_root(tree.root(), folder.path, file.name)] = kind_of(file.metadata);
      if (folder.unmeasured) {
        handed_unmeasured = true;
        EXPECT_TRUE(folder.unread && folder.unread->empty());
        for (const auto& entry : *folder.unmeasured) {
          seen[path_below_root(tree.root(), folder.path, entry.name)] = kind_of(entry.metadata);
        }
      }
      return std::nullopt;
    };
    ASSERT_TRUE(analyze_by_traversal(std::move(request)));
    EXPECT_EQ(handed_unmeasured, asked);
    if (asked) {
      EXPECT_EQ(seen, expected);
    }
  }

  const auto listed = list_folder(tree.root());
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_FALSE(listed->failure);
  std::map<std::string, Kind> alone;
  for (const auto& entry : listed->entries) {
    ASSERT_TRUE(entry.metadata);
    alone[entry.name] = kind_of(*entry.metadata);
  }
  std::map<std::string, Kind> top_level;
  for (const auto& [path, kind] : expected) {
    if (path.find('/') == std::string::npos) top_level[path] = kind;
  }
  EXPECT_EQ(alone, top_level);
  // A mount is still a folder to one that asks only that.
  EXPECT_TRUE(std::ranges::find(listed->entries, std::string("bound"), &FolderEntry::name)->metadata->is_directory());

  // The folder's own path may end in a link only where the caller says so.
  EXPECT_FALSE(list_folder(tree.path("folder-link")));
  const auto through = list_folder(tree.path("folder-link"), FinalLink::follow);
  ASSERT_TRUE(through);
  EXPECT_EQ(through->entries.size(), 2U);
  EXPECT_EQ(list_folder(tree.root(), FinalLink::refuse, 2)->entries.size(), 2U);
}

// A caller that rules a folder out by a name alone reads no metadata for it;
// one that admits every name gets the plain listing. A pipe is listed like a
// file but marked as having no content of its own.
// A folder the caller leaves out is neither opened nor handed over, and what
// lies below it is not counted; the folder that holds it still tells every
// name its listing gave, so it is not taken for empty.
TEST(StorageTraversal, AFolderTheCallerLeavesOutIsNeverEnteredAndItsParentIsNotEmpty) {
  TempTree tree;
  tree.file("kept/a", 10);
  tree.file("pruned/deep/b", 20);
  tree.dir("holder/pruned");
  tree.dir("empty");
  std::mutex mutex;
  std::map<std::string, std::size_t> entries;
  std::vector<std::string> asked;
  TraversalRequest request;
  request.root = tree.root();
  request.protection_mode = ProtectionMode::file;
  request.enter = [&](std::string_view path) {
    std::lock_guard lock(mutex);
    asked.emplace_back(path_below_root(tree.root(), path, ""));
    return !path.ends_with("/pruned");
  };
  request.listing = [&](const ListedDirectory& folder) -> std::optional<std::string> {
    std::lock_guard lock(mutex);
    entries[path_below_root(tree.root(), folder.path, "")] = folder.entry_count;
    return std::nullopt;
  };
  const auto walked = analyze_by_traversal(std::move(request));
  ASSERT_TRUE(walked) << walked.error().diagnostic;
  EXPECT_EQ(entries, (std::map<std::string, std::size_t>{{"", 4}, {"kept", 1}, {"holder", 1}, {"empty", 0}}));
  std::ranges::sort(asked);
  EXPECT_EQ(asked, (std::vector<std::string>{"empty", "holder", "holder/pruned", "kept", "pruned"}));
  EXPECT_EQ(walked->root_record.file_count, 1U);
}

TEST(StorageTraversal, AFolderListedWithANameCheckStopsAtTheFirstNameRefused) {
  TempTree tree;
  tree.file("plain", 10);
  tree.dir("sub");
  ASSERT_TRUE(test_support::make_fifo(tree.path("pipe")));

  std::vector<std::string> asked;
  const auto refused =
      list_folder(tree.root(), FinalLink::refuse, std::numeric_limits<std::size_t>::max(), [&](std::string_view name) {
        asked.emplace_back(name);
        return name != "pipe";
      });
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->refused);
  EXPECT_TRUE(refused->entries.empty());
  EXPECT_EQ(asked.back(), "pipe");

  const auto admitted = list_folder(tree.root(), FinalLink::refuse, std::numeric_limits<std::size_t>::max(),
                                    [](std::string_view) { return true; });
  ASSERT_TRUE(admitted);
  EXPECT_FALSE(admitted->refused);
  std::map<std::string, bool> special;
  for (const auto& entry : admitted->entries) {
    ASSERT_TRUE(entry.metadata);
    special[entry.name] = entry.metadata->special;
  }
  EXPECT_EQ(special, (std::map<std::string, bool>{{"pipe", true}, {"plain", false}, {"sub", false}}));
}

// A names-only listing takes the kinds the listing gives and reads an entry only where the kind
// is unknown or, when asked, to tell a mount point: a name check is asked before anything is read
// about a name, so a folder it removes and refuses is never read, while one it removes and admits
// is (and is told as unread). The limit, a final link and a NUL in the path are decided as
// list_folder decides them.
TEST(StorageTraversal, ANamesOnlyListingGivesTheListingsKindsAndReadsOnlyWhatItMust) {
  TempTree elsewhere;
  elsewhere.file("docs/thesis.odt", 70);
  TempTree tree;
  tree.file("top", 30);
  tree.file(std::string("unit\x1fsep"), 10);
  tree.dir("sub");
  fs::create_symlink(tree.path("top"), tree.path("file-link"));
  fs::create_symlink(tree.path("sub"), tree.path("folder-link"));
  ASSERT_TRUE(test_support::make_fifo(tree.path("pipe")));
  const auto bound = tree.dir("bound");
  test_support::BindMount mount(elsewhere.path("docs"), bound);
  const bool mounted = mount.failure().empty();

  const auto kinds = [](const FolderNames& names) {
    std::map<std::string, NamedKind> seen;
    for (const auto& entry : names.entries) seen[entry.name] = entry.kind;
    return seen;
  };
  std::map<std::string, NamedKind> expected{{"top", NamedKind::file},         {"unit\x1fsep", NamedKind::file},
                                            {"sub", NamedKind::folder},       {"file-link", NamedKind::link},
                                            {"folder-link", NamedKind::link}, {"pipe", NamedKind::other},
                                            {"bound", NamedKind::folder}};
  const auto plain = list_folder_names(tree.root());
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE(plain->failure || plain->first_unread || plain->truncated);
  EXPECT_EQ(kinds(*plain), expected);
  // Its metadata, where a caller asks, is read as list_folder reads it.
  ASSERT_TRUE(plain->metadata("bound"));
  EXPECT_EQ(plain->metadata("bound")->reparse_tag == kReparseTagMountPoint, mounted);
  if (mounted) {
    expected["bound"] = NamedKind::mount;
    const auto marked = list_folder_names(tree.root(), {.mark_mounts = true});
    ASSERT_TRUE(marked);
    EXPECT_EQ(kinds(*marked), expected);
  }

  // Removed by the name check: "refused" is never read, "admitted" is, and is gone by then.
  tree.dir("refused");
  tree.dir("admitted");
  std::vector<std::string> asked;
  NameListingOptions removing{.mark_mounts = true, .admit = [&](std::string_view name) {
                                asked.emplace_back(name);
                                if (name == "refused" || name == "admitted") fs::remove(tree.path(std::string(name)));
                                return name != "refused";
                              }};
  const auto checked = list_folder_names(tree.root(), removing);
  ASSERT_TRUE(checked);
  EXPECT_EQ(asked.size(), expected.size() + 2);
  const auto seen = kinds(*checked);
  EXPECT_FALSE(seen.contains("refused"));
  EXPECT_EQ(seen.at("admitted"), NamedKind::unread);
  ASSERT_TRUE(checked->first_unread);
  EXPECT_EQ(checked->first_unread->kind, platform::error::IoErrorKind::NotFound);

  // The limit counts the entries kept; those refused are counted apart.
  const NameListingOptions folders_only{
      .keep = [](const NamedEntry& entry) { return entry.kind == NamedKind::folder || entry.kind == NamedKind::mount; },
      .limit = 1};
  const auto cut = list_folder_names(tree.root(), folders_only);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->entries.size(), 1U);
  EXPECT_TRUE(cut->truncated);
  const auto whole = list_folder_names(tree.root(), {.keep = folders_only.keep, .limit = 2});
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->truncated);
  EXPECT_EQ(whole->left_out, expected.size() - 2);

  // The folder's own path may end in a link only where the caller says so.
  EXPECT_FALSE(list_folder_names(tree.path("folder-link")));
  const auto through = list_folder_names(tree.path("folder-link"), {.final_link = FinalLink::follow});
  ASSERT_TRUE(through);
  EXPECT_TRUE(through->entries.empty());
  // A NUL would end the path early and list the folder before it.
  const std::string with_nul = tree.root() + std::string("\0/sub", 5);
  for (const auto& failure : {list_folder_names(with_nul).error(), list_folder(with_nul).error()}) {
    EXPECT_EQ(failure.kind, platform::error::IoErrorKind::InvalidInput);
  }
}

TEST(StorageTraversal, PathWithinComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  } cases[] = {{"/a/b", "/a", true},  {"/a", "/a", true},     {"/a/", "/a", true},   {"/ab", "/a", false},
               {"/a", "/a/b", false}, {"/a//b", "/a/", true}, {"/x/a", "/a", false}, {"/a", "/", true}};
  for (const auto& c : cases) EXPECT_EQ(path_is_within(c.path, c.root), c.within) << c.path << " in " << c.root;
}

// ---- Every entry below a root ----

// What a collection answered, as a table states it: its entries as
// "<kind> <path below the root>" in order, the stop with the kind of the
// host's reason, or the walk's own failure.
std::string collection_outcome(const TreeCollection& collected) {
  if (collected) {
    std::vector<std::string> lines;
    for (const auto& entry : *collected) {
      const char* kind = entry.kind == TreeEntryKind::file     ? "file "
                         : entry.kind == TreeEntryKind::folder ? "folder "
                                                               : "link ";
      lines.push_back(kind + entry.relative);
    }
    std::ranges::sort(lines);
    std::string joined;
    for (const auto& line : lines) joined += (joined.empty() ? "" : ", ") + line;
    return joined;
  }
  if (const auto* failed = std::get_if<shared::error::CoreError>(&collected.error())) {
    return "failed: " + failed->diagnostic;
  }
  const auto& stopped = std::get<TreeCollectionStop>(collected.error());
  static constexpr const char* kStops[] = {"unopened_folder", "unread_entry",   "link",     "mount",
                                           "too_many",        "broken_listing", "cancelled"};
  std::string text = std::string("stop ") + kStops[static_cast<int>(stopped.stop)];
  if (!stopped.error.message.empty()) {
    text += " (" + std::string(platform::error::io_error_kind_name(stopped.error.kind)) + ")";
  }
  return text;
}

// The collector's policy on a small tree each: what it keeps, what stops it,
// and that a link is never followed into what it leads to.
TEST(StorageTraversal, TheTreeCollectorKeepsOrStopsAsItsPolicySays) {
  struct Case {
    const char* name;
    std::function<void(TempTree& tree, TempTree& elsewhere)> arrange;
    bool bind_mount = false;  // `bound` shows a folder of another tree
    TreeCollectionPolicy policy;
    const char* below = "";  // the root collected, below the tree's own
    std::string expected;
  };
  const auto plain = [](TempTree& tree, TempTree&) {
    tree.file("top", 30);
    tree.file("sub/inner", 20);
  };
  const auto with_links = [](TempTree& tree, TempTree& elsewhere) {
    tree.file("sub/inner", 20);
    fs::create_symlink(elsewhere.file("docs/thesis.odt", 70), tree.path("file-link"));
    fs::create_symlink(elsewhere.path("docs"), tree.path("sub/folder-link"));
  };
  const auto locked = [](TempTree& tree, TempTree&) {
    tree.file("top", 30);
    tree.file("locked/hidden", 40);
    fs::permissions(tree.path("locked"), fs::perms::none);
  };
  // Listed, but no entry inside can be looked at: read without search permission.
  const auto unsearchable = [](TempTree& tree, TempTree&) {
    tree.file("top", 30);
    tree.file("dim/hidden", 40);
    fs::permissions(tree.path("dim"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  };
  const TreeCollectionPolicy keep{.keep_links = true};
  const std::vector<Case> cases{
      {"the root is left out", plain, false, {}, "", "file sub/inner, file top, folder sub"},
      {"links kept as entries, never followed", with_links, false, keep, "",
       "file sub/inner, folder sub, link file-link, link sub/folder-link"},
      {"links refused", with_links, false, {}, "", "stop link"},
      {"a mount stops a collection that keeps links", plain, true, keep, "", "stop mount"},
      {"a mount stops one that refuses links", plain, true, {}, "", "stop mount"},
      {"a folder that cannot be opened", locked, false, keep, "", "stop unopened_folder (PermissionDenied)"},
      {"a root that cannot be opened", locked, false, keep, "locked", "stop unopened_folder (PermissionDenied)"},
      {"an entry whose metadata cannot be read", unsearchable, false, keep, "", "stop unread_entry (PermissionDenied)"},
      {"as many entries as the limit", plain, false, {.limit = 3}, "", "file sub/inner, file top, folder sub"},
      {"one entry more than the limit", plain, false, {.limit = 2}, "", "stop too_many"},
      {"kept links count towards the limit", with_links, false, {.keep_links = true, .limit = 3}, "", "stop too_many"},
      {"cancelled", plain, false, {.cancelled = [] { return true; }}, "", "stop cancelled"},
      {"a root that is not there",
       plain,
       false,
       {},
       "missing",
       "failed: failed to read scan-root metadata: No such file or directory"},
  };
  std::vector<std::string> not_mounted;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree elsewhere;
    TempTree tree;
    c.arrange(tree, elsewhere);
    std::optional<test_support::BindMount> mount;
    if (c.bind_mount) {
      elsewhere.file("docs/thesis.odt", 70);
      mount.emplace(elsewhere.path("docs"), tree.dir("bound"));
      if (!mount->failure().empty()) {
        not_mounted.push_back(c.name);
        continue;
      }
    }
    fs::permissions(tree.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    const test_support::UnprivilegedUser nobody;
    ASSERT_TRUE(nobody.active());
    const std::string root = *c.below ? tree.path(c.below) : tree.root();
    EXPECT_EQ(collection_outcome(collect_tree_entries(root, c.policy)), c.expected);
  }
  if (!not_mounted.empty()) GTEST_SKIP() << "the host refused a bind mount: " << not_mounted.front();
}

// A listing that fails midway cannot be made on a real disk: its folder is
// handed over as the walk hands it. What it read is checked first (a refused
// link, the limit), and the first stop is the one told.
TEST(StorageTraversal, TheTreeCollectorTellsAListingThatFailedMidwayAfterWhatItRead) {
  TempTree tree;
  tree.file("read", 10);
  fs::create_symlink(tree.path("read"), tree.path("link"));
  const std::string root = tree.root();
  const auto listed = list_folder(root);
  ASSERT_TRUE(listed);
  std::vector<ListedFile> files;
  std::vector<ListedFile> links;
  for (const auto& entry : listed->entries) {
    ASSERT_TRUE(entry.metadata);
    (entry.metadata->is_link_or_placeholder() ? links : files).push_back({entry.name, *entry.metadata});
  }
  ASSERT_EQ(files.size(), 1U);
  ASSERT_EQ(links.size(), 1U);
  const std::vector<ListedFile> none;
  const std::vector<UnreadEntry> unread;
  struct Case {
    const char* name;
    TreeCollectionPolicy policy;
    std::optional<platform::error::IoError> failure;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"a refused link it read", {}, platform::error::IoError::from_errno(EIO), "stop link"},
      {"more than the limit",
       {.keep_links = true, .limit = 1},
       platform::error::IoError::from_errno(EIO),
       "stop too_many"},
      {"the listing's own reason",
       {.keep_links = true},
       platform::error::IoError::from_errno(EACCES),
       "stop broken_listing (PermissionDenied)"},
      {"no reason given", {.keep_links = true}, std::nullopt, "stop broken_listing (Other)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeEntryCollector collector(root, c.policy);
    const ListedDirectory broken{.path = root,
                                 .is_root = true,
                                 .files = files,
                                 .complete = false,
                                 .failure = c.failure,
                                 .opened = true,
                                 .metadata = nullptr,
                                 .unmeasured = &links,
                                 .unread = &unread};
    EXPECT_TRUE(collector.take(broken));
    // A folder handed over after the stop changes nothing.
    const ListedDirectory whole{
        .path = root, .is_root = true, .files = none, .failure = std::nullopt, .unmeasured = &none, .unread = &unread};
    EXPECT_TRUE(collector.take(whole));
    EXPECT_EQ(collection_outcome(collector.finish({})), c.expected);
  }
}

}  // namespace
}  // namespace quillmere::core::filesystem
