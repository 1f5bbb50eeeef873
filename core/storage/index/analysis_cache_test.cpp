#include "core/storage/index/analysis_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/filesystem/scan_log.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::storage::index {
namespace {

namespace fsys = quillmere::core::filesystem;

fsys::DirectoryRecord record(std::uint64_t bytes, std::uint64_t files, std::uint64_t at = 1) {
  return {bytes, bytes, files, 0, at, fsys::Digest{1}};
}

struct Tree {
  std::string root;
  std::vector<std::pair<std::string, fsys::DirectoryRecord>> directories;
  std::vector<std::pair<std::string, fsys::LargeFileRecord>> large_files{};
};

class AnalysisCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {}

  std::expected<bool, shared::error::CoreError> publish(const Tree& tree, std::uint64_t generation = 1, bool refresh = false,
                                           std::optional<std::uint64_t> revision = std::nullopt,
                                           ExclusionFingerprint fingerprint = {}) {
    fsys::PathTable<fsys::DirectoryRecord> dirs;
    fsys::PathTable<fsys::LargeFileRecord> large;
    for (const auto& [k, v] : tree.directories) dirs.insert(k, v);
    for (const auto& [k, v] : tree.large_files) large.insert(k, v);
    const auto root_record = *dirs.find(tree.root);
    AnalysisCacheSnapshot snapshot;
    snapshot.generation = generation;
    snapshot.expected_revision = revision.value_or(*cache.read_revision());
    snapshot.refresh = refresh;
    snapshot.configuration_fingerprint = fingerprint;
    return cache.publish(tree.root, root_record, std::move(dirs), std::move(large), snapshot);
  }

  bool logged(std::string_view line) const {
    const auto lines = capture.messages();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  AnalysisIndexCache cache;
  test_support::LogCapture capture;
};

TEST_F(AnalysisCacheTest, AFolderInsideACachedRootIsAnsweredWithoutAJournalCheck) {
  ASSERT_EQ(publish({"/c/A", {{"/c/A", record(30, 3)}, {"/c/A/B", record(10, 1)}}}), true);
  EXPECT_EQ(cache.lookup("/c/A/B", {}, nullptr), false);
  // The cached root itself has no journal position here: it is scanned again.
  EXPECT_EQ(cache.lookup("/c/A", {}, nullptr), true);
  EXPECT_TRUE(cache.cached_roots().empty());
  EXPECT_FALSE(cache.directory_record("/c/A/B"));
}

TEST_F(AnalysisCacheTest, AnotherExclusionConfigurationInvalidatesTheRoot) {
  ASSERT_EQ(publish({"/c/A", {{"/c/A", record(30, 3)}, {"/c/A/B", record(10, 1)}}}), true);
  EXPECT_EQ(cache.lookup("/c/A/B", ExclusionFingerprint{9}, nullptr), true);
  EXPECT_TRUE(logged("analysis_cache_invalidated root=/c/A reason=scan_configuration_changed"));
  EXPECT_TRUE(cache.cached_roots().empty());
}

TEST_F(AnalysisCacheTest, AJournalThatCannotAnswerCountsAsChanged) {
  fsys::PathTable<fsys::DirectoryRecord> dirs;
  dirs.insert("/c/A", record(1, 1));
  AnalysisCacheSnapshot snapshot;
  snapshot.change_token = fsys::ChangeTokenJournal{{1}, 7, 100};
  ASSERT_EQ(cache.publish("/c/A", record(1, 1), std::move(dirs), {}, snapshot), true);
  EXPECT_EQ(cache.lookup("/c/A", {}, nullptr), true);
  EXPECT_TRUE(cache.cached_roots().empty());
  EXPECT_EQ(cache.lookup("/c/A", {}, [] { return true; }).error().code,
            shared::error::CoreErrorCode::OperationCancelled);
}

TEST_F(AnalysisCacheTest, AThirdRootEvictsTheLeastRecentlyUsed) {
  ASSERT_EQ(publish({"/a", {{"/a", record(1, 1)}, {"/a/x", record(1, 1)}}}), true);
  ASSERT_EQ(publish({"/b", {{"/b", record(1, 1)}, {"/b/x", record(1, 1)}}}), true);
  ASSERT_EQ(cache.lookup("/a/x", {}, nullptr), false);  // /a is now the most recent
  ASSERT_EQ(publish({"/c", {{"/c", record(1, 1)}}}), true);
  EXPECT_TRUE(logged("analysis_cache_root_evicted roots_before=2 roots_after=1 root_limit=2"));
  EXPECT_EQ(cache.cached_roots(), (std::vector<std::string>{"/a", "/c"}));
  EXPECT_FALSE(cache.directory_record("/b/x"));
}

TEST_F(AnalysisCacheTest, PublishingAFolderOfACachedRootReplacesItsSubtree) {
  ASSERT_EQ(publish({"/c/A",
                     {{"/c/A", {100, 100, 10, 2, 1, fsys::Digest{1}}},
                      {"/c/A/B", {40, 40, 4, 1, 1, fsys::Digest{2}}},
                      {"/c/A/B/old", record(5, 1)}}}),
            true);
  ASSERT_EQ(publish({"/c/A/B", {{"/c/A/B", {60, 60, 50, 0, 7, fsys::Digest{3}}}}}, 2), true);
  const auto a = cache.directory_record("/c/A");
  EXPECT_EQ(a->allocated_bytes, 120U);
  EXPECT_EQ(a->file_count, 56U);
  EXPECT_EQ(a->skipped_count, 1U);
  EXPECT_EQ(a->scanned_at_ms, 7U);
  EXPECT_FALSE(a->content_fingerprint);  // B's content changed below it
  EXPECT_FALSE(cache.directory_record("/c/A/B/old"));
  auto roots = cache.cached_roots();
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ(roots, (std::vector<std::string>{"/c/A", "/c/A/B"}));
}

TEST_F(AnalysisCacheTest, AnUnchangedSubtreeKeepsItsAncestorsFingerprints) {
  ASSERT_EQ(publish({"/c/A", {{"/c/A", record(100, 10)}, {"/c/A/B", {40, 40, 4, 0, 1, fsys::Digest{2}}}}}), true);
  ASSERT_EQ(publish({"/c/A/B", {{"/c/A/B", {40, 40, 4, 0, 5, fsys::Digest{2}}}}}, 2), true);
  EXPECT_EQ(cache.directory_record("/c/A")->content_fingerprint, fsys::Digest{1});
}

TEST_F(AnalysisCacheTest, GuardsKeepStaleScansOut) {
  const auto before = *cache.read_revision();
  cache.remove_deleted_paths("/nowhere/file", 1, 1, 1, false);
  EXPECT_EQ(publish({"/a", {{"/a", record(1, 1)}}}, 5, false, before), false);
  EXPECT_TRUE(
      logged("analysis_cache_publish_skipped generation=5 reason=concurrent_mutation expected_revision=0 "
             "actual_revision=1"));

  ASSERT_EQ(publish({"/a", {{"/a", record(1, 1)}}}, 5), true);
  EXPECT_EQ(publish({"/a/b", {{"/a/b", record(1, 1)}}}, 4), false);
  EXPECT_TRUE(logged("analysis_cache_publish_skipped generation=4 reason=newer_snapshot"));
  EXPECT_EQ(publish({"/a", {{"/a", record(2, 2)}}}, 5, true), true);

  const auto revision = *cache.read_revision();
  ASSERT_TRUE(cache.clear());
  EXPECT_EQ(cache.lookup("/a", {}, nullptr), true);
  EXPECT_EQ(publish({"/a", {{"/a", record(1, 1)}}}, 9, false, revision), false);
}

TEST_F(AnalysisCacheTest, DeletionsKeepAncestorsInStep) {
  ASSERT_EQ(publish({"/r",
                     {{"/r", record(1000, 10)}, {"/r/d", record(300, 3)}, {"/r/d/e", record(100, 1)}},
                     {{"/r/d/big", {std::nullopt, 200, 150}}}}),
            true);
  // A directory: its record's sizes count, not the caller's.
  cache.remove_deleted_paths("/r/d/e", 1, 1, 1, true);
  EXPECT_FALSE(cache.directory_record("/r/d/e"));
  EXPECT_EQ(cache.directory_record("/r/d")->allocated_bytes, 200U);
  EXPECT_EQ(cache.directory_record("/r")->allocated_bytes, 900U);
  EXPECT_FALSE(cache.directory_record("/r")->content_fingerprint);
  // A large file: its record's sizes; another file: the caller's, never below 0.
  cache.remove_deleted_paths("/r/d/big", 1, 1, 1, false);
  EXPECT_FALSE(cache.has_large_file("/r/d/big"));
  EXPECT_EQ(cache.directory_record("/r/d")->allocated_bytes, 0U);
  cache.remove_deleted_paths("/r/small", 50, 60, 5, false);
  EXPECT_EQ(cache.directory_record("/r")->allocated_bytes, 640U);
  EXPECT_EQ(cache.directory_record("/r")->file_count, 3U);
  EXPECT_EQ(*cache.read_revision(), 3U);
}

TEST_F(AnalysisCacheTest, ARefreshOfTheOuterRootReplacesEverythingUnderIt) {
  ASSERT_EQ(publish({"/r", {{"/r", record(100, 10)}, {"/r/x", record(10, 1)}, {"/r/s", record(50, 5)}},
                     {{"/r/x/big", {std::nullopt, 10, 10}}}}),
            true);
  ASSERT_EQ(publish({"/r/s", {{"/r/s", record(50, 5)}, {"/r/s/t", record(20, 2)}}}, 2), true);
  ASSERT_EQ(publish({"/r", {{"/r", record(70, 7)}, {"/r/s", record(70, 7)}}}, 3, true), true);
  EXPECT_EQ(cache.cached_roots(), (std::vector<std::string>{"/r"}));
  EXPECT_EQ(cache.directory_record("/r")->allocated_bytes, 70U);
  EXPECT_EQ(cache.directory_record("/r/s")->allocated_bytes, 70U);
  EXPECT_FALSE(cache.directory_record("/r/x"));
  EXPECT_FALSE(cache.directory_record("/r/s/t"));
  EXPECT_FALSE(cache.has_large_file("/r/x/big"));
  // The replaced root's folders answer nothing; the new one answers from memory.
  EXPECT_EQ(cache.lookup("/r/s", {}, nullptr), false);
}

TEST_F(AnalysisCacheTest, ANameThatExtendsAFoldersNameIsNotInsideIt) {
  // "/c/AB" begins with the text of "/c/A" without lying inside it; a key
  // written with a trailing separator still lies inside its folder.
  ASSERT_EQ(publish({"/c",
                     {{"/c", record(100, 10)},
                      {"/c/A", record(40, 4)},
                      {"/c/A/x/", record(10, 1)},
                      {"/c/AB", record(50, 5)},
                      {"/c/AB/y", record(20, 2)}}}),
            true);
  ASSERT_EQ(publish({"/c/A", {{"/c/A", record(30, 3)}}}, 2, true), true);
  EXPECT_EQ(cache.directory_record("/c")->allocated_bytes, 90U);
  EXPECT_EQ(cache.directory_record("/c/AB")->allocated_bytes, 50U);
  EXPECT_TRUE(cache.directory_record("/c/AB")->content_fingerprint);
  EXPECT_FALSE(cache.directory_record("/c/A/x/"));
  EXPECT_TRUE(cache.directory_record("/c/AB/y"));

  cache.remove_deleted_paths("/c/AB/y/file", 7, 7, 1, false);
  EXPECT_EQ(cache.directory_record("/c/AB/y")->allocated_bytes, 13U);
  EXPECT_EQ(cache.directory_record("/c")->allocated_bytes, 83U);
  EXPECT_EQ(cache.directory_record("/c/A")->allocated_bytes, 30U);
  cache.remove_deleted_paths("/c/A", 0, 0, 0, true);
  EXPECT_FALSE(cache.directory_record("/c/A"));
  EXPECT_EQ(cache.directory_record("/c")->allocated_bytes, 53U);
  EXPECT_EQ(cache.directory_record("/c/AB")->allocated_bytes, 43U);
  EXPECT_EQ(cache.cached_roots(), (std::vector<std::string>{"/c"}));
}

TEST_F(AnalysisCacheTest, ABrokenLockFailsEverythingButTheDeletionUpdate) {
  cache.mutex_for_tests().mark_broken();
  EXPECT_EQ(cache.lookup("/a", {}, nullptr).error().diagnostic, kAnalysisCacheUnavailable);
  EXPECT_EQ(cache.read_revision().error().diagnostic, kAnalysisCacheUnavailable);
  EXPECT_EQ(cache.take_cached_analysis("/a").error().diagnostic, kAnalysisCacheUnavailable);
  EXPECT_EQ(cache.clear().error().diagnostic, kAnalysisCacheUnavailable);
  cache.remove_deleted_paths("/a", 1, 1, 1, false);
  EXPECT_TRUE(logged("analysis_cache_update_failed reason=poisoned_lock"));
}

TEST_F(AnalysisCacheTest, TakeListsTheChildrenFromDiskWithCachedSizes) {
  test_support::TempFolder folder;
  const auto root = folder.path().string();
  std::filesystem::create_directories(root + "/sub");
  std::filesystem::create_directories(root + "/excluded");
  std::ofstream(root + "/file") << "hello";
  ASSERT_EQ(publish({root, {{root, record(900, 9)}, {root + "/sub", record(80000, 8)}}}), true);
  EXPECT_FALSE(cache.take_cached_analysis(root + "/missing")->has_value());
  const auto result = cache.take_cached_analysis(root);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->total_bytes, 900U);
  ASSERT_GE((*result)->entries.size(), 2U);
  EXPECT_EQ((*result)->entries[0].path, root + "/sub");
  EXPECT_EQ((*result)->entries[0].bytes, 80000U);
  EXPECT_EQ((*result)->entries[0].content_fingerprint, fsys::content_fingerprint_hex(fsys::Digest{1}));
}

}  // namespace
}  // namespace quillmere::core::storage::index
