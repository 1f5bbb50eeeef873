#include "platform/windows/file_layout/host_tree_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>

#include "platform/windows/file_layout/layout_paths.h"
#include "platform/windows/file_layout/layout_reader.h"
#include "test_support/temp_folder.h"

namespace quillmere::platform::windows::file_layout {
namespace {

TEST(HostTreeLayoutTest, TheTreeReadsBackAsLayoutRecords) {
  test_support::TempFolder tree("quillmere-host-layout");
  tree.write("top.txt", "12345");
  tree.write("docs/a.txt", std::string(3000, 'a'));
  tree.write("docs/deep/b.txt", "b");
  std::filesystem::create_hard_link(tree.path() / "top.txt", tree.path() / "docs" / "top-link.txt");
  std::filesystem::create_symlink(tree.path() / "docs", tree.path() / "docs-link");

  auto device = HostTreeLayoutDevice::open(tree.path());
  ASSERT_TRUE(device) << device.error();
  const auto read =
      read_file_layout_records(**device, 1, FileLayoutReadMode::Analysis, CandidateSizeMetric::Logical, {});
  ASSERT_TRUE(read);

  FileLayoutPathCache cache{{kHostTreeRootReference, tree.path().string()}};
  std::map<std::string, DirectoryTotals> by_path;
  for (const auto& [reference, totals] : read->direct_totals) {
    const auto path = resolve_layout_directory_path(reference, kHostTreeRootReference, tree.path().string(),
                                                    read->directories, cache, {}, host_layout_path_rules());
    ASSERT_TRUE(path && *path);
    by_path[**path] = totals;
  }
  ASSERT_EQ(by_path.size(), 3u);
  // The link is a skipped reparse point; the hard link counts in both folders.
  const DirectoryTotals& root = by_path.at(tree.path().string());
  EXPECT_EQ(root.file_count, 1u);
  EXPECT_EQ(root.logical_bytes, 5u);
  EXPECT_EQ(root.skipped_count, 1u);
  const DirectoryTotals& docs = by_path.at((tree.path() / "docs").string());
  EXPECT_EQ(docs.file_count, 2u);
  EXPECT_EQ(docs.logical_bytes, 3005u);
  EXPECT_EQ(by_path.at((tree.path() / "docs" / "deep").string()).file_count, 1u);
  // Two hard-linked names make one candidate with two names.
  const auto linked = std::ranges::count_if(read->candidates, [](const auto& names) { return names.size() == 2; });
  EXPECT_EQ(linked, 1);
  // The reserved metadata folder is kept as such, the root's own "." is not.
  EXPECT_EQ(read->directories.at(layout_file_reference(11, 11)).kind, FileLayoutDirectoryKind::SystemRecord);
  EXPECT_FALSE(read->directories.contains(kHostTreeRootReference));
}

TEST(HostTreeLayoutTest, PagesFillTheBufferAndARestartBeginsAgain) {
  test_support::TempFolder tree("quillmere-host-layout");
  for (int i = 0; i < 40; ++i) tree.write("f" + std::to_string(i), "x");
  auto device = HostTreeLayoutDevice::open(tree.path());
  ASSERT_TRUE(device);
  std::array<std::uint8_t, kQueryFileLayoutInputBytes> input{};
  std::vector<std::uint8_t> output(512);
  const auto pages_until_end = [&] {
    std::size_t pages = 0;
    input[4] = kQueryLayoutFirstFlags;
    for (;;) {
      const auto answered = (*device)->query_file_layout(input, output);
      if (!answered) {
        EXPECT_EQ(answered.error(), kErrorHandleEof);
        return pages;
      }
      EXPECT_LE(*answered, output.size());
      pages += 1;
      input[4] = kQueryLayoutNextFlags;
    }
  };
  const std::size_t pages = pages_until_end();
  EXPECT_GT(pages, 5u);
  EXPECT_EQ(pages_until_end(), pages);
}

TEST(HostTreeLayoutTest, OnlyTheConfiguredFoldersAreVolumes) {
  test_support::TempFolder tree("quillmere-host-layout");
  HostTreeLayoutVolumes volumes({tree.path().string()});
  EXPECT_TRUE(volumes.is_volume_root(tree.path().string() + "/"));
  EXPECT_FALSE(volumes.is_volume_root((tree.path() / "sub").string()));
  EXPECT_EQ(volumes.root_file_reference(tree.path().string()).value(), kHostTreeRootReference);
  EXPECT_FALSE(volumes.open_volume_device((tree.path() / "missing").string()));
}

}  // namespace
}  // namespace quillmere::platform::windows::file_layout
