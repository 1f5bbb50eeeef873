#include "core/storage/index/result_assembly.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
