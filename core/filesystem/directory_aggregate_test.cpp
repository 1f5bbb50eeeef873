#include "core/filesystem/directory_aggregate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "core/filesystem/entry_metadata.h"
#include "core/filesystem/scan_log.h"
#include "test_support/bind_mount.h"
#include "test_support/death_test_style.h"
#include "test_support/descriptor_limit.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::filesystem {
namespace {

namespace fs = std::filesystem;

class AggregateTree : public ::testing::Test {
 protected:
  void file(const std::string& rel, std::size_t size) { folder.write(rel, std::string(size, 'x')); }
  AggregateOutcome<DirectoryAggregate> run(DirectoryAggregateMode mode = DirectoryAggregateMode::Cleanup,
                                           EntryNamePredicate predicate = nullptr,
                                           DirectoryAggregateProgressSink progress = nullptr) {
    return aggregate_directory_root(root, mode, {}, progress, predicate);
  }
  test_support::TempFolder folder;
  std::string root = folder.path().string();
};

DirectoryAggregate ok(AggregateOutcome<DirectoryAggregate> outcome) {
  return std::get<DirectoryAggregate>(std::move(outcome));
}
std::string failure(const auto& outcome) {
  return std::get<DirectoryAggregateFailed>(std::get<DirectoryAggregateError>(outcome)).text;
}

TEST_F(AggregateTree, CountsFilesIntoTheRootOrTheirDirectSubdirectory) {
  file("top", 5);
  file("A/x/y/z/deep", 7);
  file("A/near", 3);
  file("B/one", 11);
  fs::create_directories(fs::path(root) / "Empty/inner/inner");
  const auto r = ok(run());
  ASSERT_EQ(r.entries.size(), 3U);
  EXPECT_EQ(r.entries[0].path, root);
  EXPECT_EQ(r.entries[0].bytes, 5U);
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> sub;
  for (std::size_t i = 1; i < r.entries.size(); ++i)
    sub[r.entries[i].path] = {r.entries[i].bytes, r.entries[i].file_count};
  EXPECT_EQ(sub[root + "/A"], std::make_pair(std::uint64_t{10}, std::uint64_t{2}));
  EXPECT_EQ(sub[root + "/B"], std::make_pair(std::uint64_t{11}, std::uint64_t{1}));
  EXPECT_EQ(r.bytes, 26U);
  EXPECT_EQ(r.file_count, 4U);
  EXPECT_EQ(r.skipped_count, 0U);
  EXPECT_TRUE(r.entries[0].modified_at_ms.has_value());
}

TEST_F(AggregateTree, EmptyRootHasNoEntries) {
  const auto r = ok(run());
  EXPECT_TRUE(r.entries.empty());
  EXPECT_EQ(r.bytes, 0U);
  EXPECT_EQ(r.strategy, kAggregateLargeFetchStrategy);
}

// A link holds no data: cleanup measures it as nothing (neither skipped nor followed).
TEST_F(AggregateTree, LinksAreNotFollowedInCleanupAndCountedAsThemselvesForProjects) {
  file("real", 4);
  test_support::TempFolder target;
  const auto elsewhere = target.path();
  target.write("huge", std::string(1000, 'x'));
  fs::create_directory_symlink(elsewhere, fs::path(root) / "link");
  const auto cleanup = ok(run());
  EXPECT_EQ(cleanup.skipped_count, 0U);
  EXPECT_EQ(cleanup.bytes, 4U);
  const auto project = ok(run(DirectoryAggregateMode::ProjectArtifact));
  EXPECT_EQ(project.skipped_count, 0U);
  EXPECT_EQ(project.file_count, 2U);
  EXPECT_EQ(project.bytes, 4U + elsewhere.string().size());
}

TEST_F(AggregateTree, RootFailures) {
  EXPECT_EQ(failure(aggregate_directory_root(root + "/missing", DirectoryAggregateMode::Cleanup, {}, nullptr, nullptr)),
            "validate directory aggregate root: NotFound");
  file("plain", 1);
  EXPECT_EQ(failure(aggregate_directory_root(root + "/plain", DirectoryAggregateMode::Cleanup, {}, nullptr, nullptr)),
            "directory aggregate root is not a physical directory");
  fs::create_directory_symlink(root, root + "-link");
  EXPECT_EQ(failure(aggregate_directory_root(root + "-link", DirectoryAggregateMode::Cleanup, {}, nullptr, nullptr)),
            "directory aggregate root is not a physical directory");
  fs::remove(root + "-link");
}

TEST_F(AggregateTree, FirstMatchingNameFollowsTheWalkOrder) {
  file("sub/deeper/.git/config", 1);
  file("id-keypair.json", 1);
  const auto r = ok(run(DirectoryAggregateMode::ProjectArtifact,
                        [](std::string_view name) { return name == ".git" || name.ends_with("-keypair.json"); }));
  EXPECT_EQ(r.first_matching_name, "id-keypair.json");
}

TEST_F(AggregateTree, ProgressComesInBatchesOf4096Entries) {
  for (int i = 0; i < 10000; ++i) test_support::write_file(root + "/" + std::to_string(i));
  std::vector<std::uint64_t> files;
  const auto r = ok(run(DirectoryAggregateMode::Cleanup, nullptr,
                        [&](std::string_view, std::uint64_t f, std::uint64_t) { files.push_back(f); }));
  EXPECT_EQ(r.file_count, 10000U);
  EXPECT_EQ(files, (std::vector<std::uint64_t>{4096, 4096, 1808}));
}

TEST_F(AggregateTree, CancellationIsNeverAFailureText) {
  file("a", 1);
  std::stop_source source;
  source.request_stop();
  const auto outcome =
      aggregate_directory_root(root, DirectoryAggregateMode::Cleanup, source.get_token(), nullptr, nullptr);
  EXPECT_TRUE(std::holds_alternative<DirectoryAggregateCancelled>(std::get<DirectoryAggregateError>(outcome)));
}

// A stop asked for while the workers walk (as the project scan asks at a
// progress batch) ends the aggregate as cancelled, never with part of the totals.
TEST_F(AggregateTree, AStopDuringTheWalkCancelsIt) {
  for (int d = 0; d < 8; ++d) {
    for (int f = 0; f < 600; ++f) test_support::write_file(root + "/" + std::to_string(d) + "-" + std::to_string(f));
  }
  for (int d = 0; d < 8; ++d) file("d" + std::to_string(d) + "/f", 1);
  std::stop_source source;
  const auto outcome = aggregate_directory_root(
      root, DirectoryAggregateMode::ProjectArtifact, source.get_token(),
      [&](std::string_view, std::uint64_t, std::uint64_t) { source.request_stop(); }, nullptr);
  EXPECT_TRUE(std::holds_alternative<DirectoryAggregateCancelled>(std::get<DirectoryAggregateError>(outcome)));
}

// With every descriptor taken by someone other than the walk, it can never go
// on: the aggregate says it ran out of descriptors (the walk's reason, not its
// text), rather than counting the folders it could not open as skipped.
TEST(AggregateDescriptorLimitDeathTest, NoDescriptorToBeHadFailsTheAggregateForThatReason) {
  GTEST_FLAG_SET(death_test_style, test_support::death_test_style());
  EXPECT_EXIT(
      {
        std::string text;
        {
          test_support::TempFolder folder;
          folder.write("a/b", "x");
          const std::string root = folder.path().string();
          // The walk raises the limit once per process; it has done so before the limit is lowered.
          (void)aggregate_directory_root(root, DirectoryAggregateMode::Cleanup, {}, nullptr, nullptr);
          {
            test_support::DescriptorLimit lowered(64);
            const test_support::TakenDescriptors taken;
            text = failure(aggregate_directory_root(root, DirectoryAggregateMode::Cleanup, {}, nullptr, nullptr));
          }
        }
        std::fprintf(stderr, "[%s]\n", text.c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[directory aggregate ran out of file descriptors: [A-Za-z]+\\]");
}

// The predicate sees each name after the whole directory was listed, so it can
// remove entries that are listed but not yet read.
TEST_F(AggregateTree, EntriesThatVanishAfterTheListingAreSkipped) {
  for (int i = 0; i < 5; ++i) file("f" + std::to_string(i), 10);
  bool removed = false;
  const auto r = ok(run(DirectoryAggregateMode::Cleanup, [&](std::string_view name) {
    if (!removed) {
      removed = true;
      for (int i = 0; i < 5; ++i) {
        if (name != "f" + std::to_string(i)) fs::remove(fs::path(root) / ("f" + std::to_string(i)));
      }
    }
    return false;
  }));
  EXPECT_EQ(r.file_count, 1U);
  EXPECT_EQ(r.bytes, 10U);
  EXPECT_EQ(r.skipped_count, 4U);
}

TEST_F(AggregateTree, ASkippedDirectoryIsLoggedForTheHostPlatform) {
  fs::create_directories(fs::path(root) / "sub" / "inner");
  struct Line {
    base::log::Level level;
    std::string target;
    std::string text;
  };
  std::optional<test_support::LogCapture> capture;
  capture.emplace();
  // "inner" is queued by the time its name is seen, and gone when it is opened.
  const auto r = ok(run(DirectoryAggregateMode::Cleanup, [&](std::string_view name) {
    if (name == "inner") fs::remove(fs::path(root) / "sub" / "inner");
    return false;
  }));
  std::vector<Line> lines;
  for (const auto& line : capture->lines()) {
    if (line.target.starts_with("quillmere_platform::linux::directory_aggregate"))
      lines.push_back({line.level, line.target, line.message});
  }
  capture.reset();
  EXPECT_EQ(r.skipped_count, 1U);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].level, base::log::Level::Debug);
  EXPECT_EQ(lines[0].target, "quillmere_platform::linux::directory_aggregate");
  EXPECT_EQ(lines[0].text, "directory_aggregate_directory_skipped platform=linux error_kind=NotFound os_error=Some(" +
                               std::to_string(ENOENT) + ")");
}

TEST_F(AggregateTree, DeletionStagingFoldersAreNeitherMeasuredNorListed) {
  // Staging folders at the root and deeper hold items being deleted; names
  // that only look alike are ordinary folders.
  file(".quillmere-delete-12-3/staged", 100);
  file("A/.quillmere-delete-4-56/staged", 1000);
  file("A/kept", 1);
  file(".quillmere-delete-12/almost", 10);
  file(".quillmere-delete-1-x/almost", 20);
  const auto r = ok(run());
  std::map<std::string, std::uint64_t> bytes;
  for (const auto& e : r.entries) bytes[e.path] = e.bytes;
  EXPECT_EQ(bytes, (std::map<std::string, std::uint64_t>{
                       {root + "/.quillmere-delete-1-x", 20}, {root + "/.quillmere-delete-12", 10}, {root + "/A", 1}}));
  EXPECT_EQ(r.bytes, 31U);
  EXPECT_EQ(r.file_count, 3U);
  EXPECT_EQ(r.skipped_count, 0U);

  const auto listing = std::get<PhysicalDirectoryListing>(enumerate_direct_physical_directories(root, 4096, {}));
  std::set<std::string> listed(listing.directories.begin(), listing.directories.end());
  EXPECT_EQ(listed,
            (std::set<std::string>{root + "/.quillmere-delete-1-x", root + "/.quillmere-delete-12", root + "/A"}));
}

// Many folders are walked by several workers at once: each top folder holds
// exactly its own files, a file with three names counts once under its first
// name in path order, progress hears of every file once, and repeated runs
// agree however the workers shared the folders.
TEST_F(AggregateTree, ManyWorkersGiveEachTopFolderExactlyItsFiles) {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> expected;
  for (int t = 0; t < 24; ++t) {
    const std::string top = "t" + std::string(t < 10 ? "0" : "") + std::to_string(t);
    for (int s = 0; s < 3; ++s) {
      for (int f = 0; f < 5; ++f) {
        const std::size_t size = 1 + t * 15 + s * 5 + f;
        file(top + "/s" + std::to_string(s) + "/f" + std::to_string(f), size);
        expected[root + "/" + top].first += size;
        expected[root + "/" + top].second += 1;
      }
    }
  }
  fs::create_directories(fs::path(root) / "t02/x");
  fs::create_hard_link(fs::path(root) / "t05/s0/f0", fs::path(root) / "t17/s2/alias");
  fs::create_hard_link(fs::path(root) / "t05/s0/f0", fs::path(root) / "t02/x/alias");
  // Counted under t02, its first name in path order, and no longer under t05.
  const std::uint64_t linked = 1 + 5 * 15;
  expected[root + "/t05"].first -= linked;
  expected[root + "/t05"].second -= 1;
  expected[root + "/t02"].first += linked;
  expected[root + "/t02"].second += 1;
  test_support::TempFolder target;
  fs::create_directory_symlink(target.path(), fs::path(root) / "t09/s1/link");

  for (int round = 0; round < 4; ++round) {
    std::uint64_t progress_files = 0;
    std::uint64_t progress_bytes = 0;
    const auto r = ok(run(DirectoryAggregateMode::Cleanup, nullptr, [&](std::string_view, std::uint64_t f, std::uint64_t b) {
      progress_files += f;
      progress_bytes += b;
    }));
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> found;
    for (const auto& e : r.entries) found[e.path] = {e.bytes, e.file_count};
    EXPECT_EQ(found, expected);
    EXPECT_EQ(r.file_count, 24U * 15U);
    EXPECT_EQ(r.skipped_count, 0U);
    EXPECT_EQ(progress_files, r.file_count);
    EXPECT_EQ(progress_bytes, r.bytes);
    EXPECT_TRUE(std::is_sorted(r.entries.begin(), r.entries.end(),
                               [](const auto& a, const auto& b) { return a.path < b.path; }));
  }
}

// A bind mount keeps the device number of the disk it shows; a folder and a
// single file bound below the root are never entered. The cleanup leaves them
// out as skipped, the project artifact counts each as itself.
TEST_F(AggregateTree, BindMountsBelowTheRootAreNotEntered) {
  test_support::TempFolder elsewhere;
  elsewhere.write("docs/thesis.odt", std::string(7000, 'x'));
  const auto hosts = elsewhere.write("hosts", std::string(300, 'x'));
  file("A/plain", 10);
  fs::create_directories(fs::path(root) / "A/home");
  const auto bound_file = folder.write("A/etc-hosts", "");
  test_support::BindMount home_mount(elsewhere.path() / "docs", fs::path(root) / "A/home");
  test_support::BindMount file_mount(hosts, bound_file);
  if (!home_mount.failure().empty() || !file_mount.failure().empty()) GTEST_SKIP() << home_mount.failure();

  const auto cleanup = ok(run());
  EXPECT_EQ(cleanup.file_count, 1U);
  EXPECT_EQ(cleanup.bytes, 10U);
  EXPECT_EQ(cleanup.skipped_count, 2U);
  const auto home = read_path_metadata(root + "/A/home");
  ASSERT_TRUE(home.has_value());
  const auto project = ok(run(DirectoryAggregateMode::ProjectArtifact));
  EXPECT_EQ(project.file_count, 3U);
  EXPECT_EQ(project.bytes, 10U + 300U + home->logical_bytes);
  EXPECT_EQ(project.skipped_count, 0U);
}

TEST_F(AggregateTree, PhysicalDirectoriesUpToTheLimit) {
  fs::create_directories(fs::path(root) / "d1");
  fs::create_directories(fs::path(root) / "d2");
  file("f", 1);
  fs::create_directory_symlink(fs::path(root) / "d1", fs::path(root) / "l");
  const auto all = std::get<PhysicalDirectoryListing>(enumerate_direct_physical_directories(root, 4096, {}));
  EXPECT_EQ(all.examined_count, 4U);
  EXPECT_EQ(all.directories.size(), 2U);
  const auto none = std::get<PhysicalDirectoryListing>(enumerate_direct_physical_directories(root, 0, {}));
  EXPECT_EQ(none.examined_count, 0U);
  EXPECT_TRUE(none.directories.empty());
  const auto two = std::get<PhysicalDirectoryListing>(enumerate_direct_physical_directories(root, 2, {}));
  EXPECT_EQ(two.examined_count, 2U);
  EXPECT_EQ(failure(enumerate_direct_physical_directories(root + "/missing", 10, {})),
            "enumerate direct physical directories: NotFound");
}

}  // namespace
}  // namespace quillmere::core::filesystem
