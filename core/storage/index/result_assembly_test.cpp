#include "core/storage/index/result_assembly.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <optional>

#include "test_support/host_fixtures.h"
#include "test_support/other_account.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::storage::index {
namespace {

namespace fs = std::filesystem;
namespace fsys = quillmere::core::filesystem;

class ResultAssembly : public ::testing::Test {
 protected:
  test_support::TempFolder folder;
  std::string root = folder.path().string();
};

TEST_F(ResultAssembly, KeepsTheEightyLargestChildrenWithTiesByPath) {
  for (int i = 0; i < 85; ++i) std::ofstream(root + "/f" + std::to_string(100 + i)) << "x";
  fs::create_directories(root + "/unrecorded");
  fs::create_directories(root + "/big");
  fs::create_directories(root + "/excluded");
  fs::create_directory_symlink(root + "/big", root + "/link");
  fsys::PathTable<fsys::DirectoryRecord> directories;
  directories.insert(root + "/big", {1 << 30, 1 << 29, 7, 0, 1, std::nullopt});
  fsys::PathTable<fsys::LargeFileRecord> large_files;
  large_files.insert(root + "/f150", {std::nullopt, 1 << 28, 1});

  const auto result =
      build_analysis_result(root, {5, 6, 7, 8, 9, std::nullopt}, directories, large_files, {root + "/excluded"});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->total_bytes, 5U);
  EXPECT_EQ(result->skipped_count, 8U);
  EXPECT_EQ(result->scanned_at_ms, 9U);
  ASSERT_EQ(result->entries.size(), 80U);
  EXPECT_EQ(result->entries[0].path, root + "/big");
  EXPECT_EQ(result->entries[0].file_count, 7U);
  EXPECT_EQ(result->entries[0].logical_bytes, 1U << 29);
  EXPECT_EQ(result->entries[1].path, root + "/f150");
  // The remaining one-block files follow by path; the empty folders and the
  // link never make it in.
  EXPECT_EQ(result->entries[2].path, root + "/f100");
  EXPECT_EQ(result->entries[79].path, root + "/f178");
  for (const auto& e : result->entries) {
    EXPECT_NE(e.path, root + "/link");
    EXPECT_NE(e.path, root + "/excluded");
  }
  EXPECT_EQ(build_analysis_result(root + "/missing", {}, directories, large_files, {}).error().diagnostic,
            "failed to read the analysis root: No such file or directory");
}

TEST_F(ResultAssembly, ADeletionStagingFolderIsNoEntry) {
  fs::create_directories(root + "/.quillmere-delete-77-2/target");
  fs::create_directories(root + "/kept");
  const auto children = read_analysis_root_children(root, {});
  ASSERT_TRUE(children);
  ASSERT_EQ(children->size(), 1U);
  EXPECT_EQ((*children)[0].name, "kept");
}

// The root's entries are its listing's names: an excluded one is left out before anything is
// read about it, a link by the listing's kind, a folder whose inside cannot be read is an entry
// like any other (only its own metadata is read), and a name with a control character is kept
// byte for byte, in the entry's name too. A root that cannot be listed fails; the
// superuser opens anything, so that case runs as an ordinary user.
TEST_F(ResultAssembly, TheRootsEntriesAreItsListingsNamesLessExclusionsAndLinks) {
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(root + "/locked/inside");
  fs::create_directories(root + "/excluded/inside");
  std::ofstream(root + "/bell\ald") << "ding";
  fs::create_symlink(root + "/locked", root + "/folder-link");
  fs::create_symlink(root + "/bell\ald", root + "/file-link");
  fs::permissions(root + "/locked", fs::perms::none);
  const std::vector<std::string> exclusions{root + "/excluded"};

  std::optional<test_support::UnprivilegedUser> ordinary;
  if (test_support::running_as_superuser()) {
    ASSERT_TRUE(ordinary.emplace().active());
  }
  const auto children = read_analysis_root_children(root, exclusions);
  const auto unlisted = read_analysis_root_children(root + "/locked", {});
  ordinary.reset();
  fs::permissions(root + "/locked", fs::perms::owner_all);

  ASSERT_TRUE(children) << children.error().diagnostic;
  std::vector<std::string> names;
  for (const auto& child : *children) {
    EXPECT_EQ(child.path, root + "/" + child.name);
    names.push_back(child.name);
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"bell\ald", "locked"}));
  const auto entries = build_analysis_entries(*children, {}, {});
  ASSERT_EQ(entries.size(), 2U);
  const auto bell = std::ranges::find(entries, root + "/bell\ald", &analysis::StorageAnalysisEntry::native_path);
  ASSERT_NE(bell, entries.end());
  EXPECT_FALSE(bell->is_directory);
  EXPECT_EQ(bell->name, "bell\ald");
  ASSERT_FALSE(unlisted);
  EXPECT_EQ(unlisted.error().diagnostic, "failed to read the analysis root: Permission denied");
}

TEST(LargeFileRows, SortBySizeThenPathWithParents) {
  fsys::PathTable<fsys::LargeFileRecord> records;
  records.insert("/data/b.iso", {5, 100, 90});
  records.insert("/data/a.iso", {std::nullopt, 100, 80});
  records.insert("/top.img", {1, 200, 150});
  const auto rows = list_large_file_entries(records, "/");
  ASSERT_EQ(rows.size(), 3U);
  EXPECT_EQ(rows[0], (analysis::LargeFileEntry{"top.img", "/top.img", "/", 200, 1, 150}));
  EXPECT_EQ(rows[1].path, "/data/a.iso");
  EXPECT_EQ(rows[1].parent_path, "/data");
  EXPECT_EQ(rows[2].name, "b.iso");
}

}  // namespace
}  // namespace quillmere::core::storage::index
