#include "platform/windows/file_layout/layout_paths.h"

#include <gtest/gtest.h>

#include "platform/windows/file_layout/layout_page_writer.h"
#include "test_support/log_capture.h"

namespace quillmere::platform::windows::file_layout {
namespace {

constexpr std::uint64_t kPathsRoot = layout_file_reference(5, 5);

std::uint64_t dir_ref(std::uint64_t record) { return layout_file_reference(record, 1); }

struct ResolverFixture {
  std::unordered_map<std::uint64_t, FileLayoutDirectoryRecord> directories;
  FileLayoutPathCache cache{{kPathsRoot, std::string("C:\\")}};

  std::expected<LayoutDirectoryPath, FileLayoutError> resolve(std::uint64_t reference,
                                                              const LayoutCancellationCheck& cancelled = {}) {
    return resolve_layout_directory_path(reference, kPathsRoot, "C:\\", directories, cache, cancelled,
                                         windows_layout_path_rules());
  }
};

std::string resolver_refusal(const std::expected<LayoutDirectoryPath, FileLayoutError>& answer) {
  if (answer) return "(resolved)";
  if (std::holds_alternative<FileLayoutCancelled>(answer.error())) return "(cancelled)";
  return std::get<FileLayoutInvalid>(answer.error()).text;
}

TEST(FileLayoutPathsTest, VisibleDirectoriesGetFullPathsAndEverythingBelowAnOddRecordIsInvisible) {
  using Kind = FileLayoutDirectoryKind;
  ResolverFixture f;
  f.directories = {
      {dir_ref(100), {"Users", kPathsRoot, Kind::Normal}},
      {dir_ref(101), {"ann", dir_ref(100), Kind::Normal}},
      {dir_ref(102), {"junction", dir_ref(101), Kind::ReparsePoint}},
      {dir_ref(103), {"below", dir_ref(102), Kind::Normal}},
      {dir_ref(104), {"cloud", kPathsRoot, Kind::RemotePlaceholder}},
      {layout_file_reference(11, 11), {"$Extend", kPathsRoot, Kind::SystemRecord}},
      {dir_ref(105), {"RmMetadata", layout_file_reference(11, 11), Kind::Normal}},
  };
  EXPECT_EQ(f.resolve(dir_ref(101)).value(), "C:\\Users\\ann");
  EXPECT_EQ(f.cache.at(dir_ref(100)), "C:\\Users");  // ancestors are remembered on the way
  EXPECT_EQ(f.resolve(dir_ref(103)).value(), std::nullopt);
  EXPECT_EQ(f.cache.at(dir_ref(102)), std::nullopt);
  EXPECT_EQ(f.cache.at(dir_ref(103)), std::nullopt);
  EXPECT_EQ(f.resolve(dir_ref(104)).value(), std::nullopt);
  EXPECT_EQ(f.resolve(dir_ref(105)).value(), std::nullopt);
  EXPECT_EQ(f.resolve(kPathsRoot).value(), "C:\\");
}

TEST(FileLayoutPathsTest, BrokenParentLinksAreRefused) {
  using Kind = FileLayoutDirectoryKind;
  test_support::LogCapture log;
  ResolverFixture f;
  f.directories = {
      {dir_ref(100), {"self", dir_ref(100), Kind::Normal}},
      {dir_ref(101), {"a", dir_ref(102), Kind::Normal}},
      {dir_ref(102), {"b", dir_ref(101), Kind::Normal}},
      // The parent's record number exists, its sequence number does not.
      {dir_ref(103), {"orphan", layout_file_reference(100, 2), Kind::Normal}},
  };
  EXPECT_EQ(resolver_refusal(f.resolve(dir_ref(100))), "directory_parent_cycle");
  EXPECT_EQ(resolver_refusal(f.resolve(dir_ref(101))), "directory_parent_cycle");
  EXPECT_EQ(resolver_refusal(f.resolve(dir_ref(103))), "directory_parent_missing");
  EXPECT_EQ(log.events("windows_file_layout_parent_missing"),
            std::vector<std::string>{
                "windows_file_layout_parent_missing record=" + std::to_string(layout_file_reference(100, 2)) +
                " root_record=" + std::to_string(kPathsRoot)});
  EXPECT_EQ(resolver_refusal(f.resolve(dir_ref(100), [] { return true; })), "(cancelled)");
}

TEST(FileLayoutPathsTest, ChainsOf4096UncachedDirectoriesResolveAndLongerOnesAreRefused) {
  for (const std::uint64_t depth : {4096u, 4097u}) {
    ResolverFixture f;
    std::uint64_t parent = kPathsRoot;
    for (std::uint64_t i = 0; i < depth; ++i) {
      f.directories[dir_ref(1000 + i)] = {"d", parent, FileLayoutDirectoryKind::Normal};
      parent = dir_ref(1000 + i);
    }
    const auto answer = f.resolve(parent);
    if (depth == 4096) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->value().size(), 3 + 2 * 4096 - 1);
    } else {
      EXPECT_EQ(resolver_refusal(answer), "directory_parent_chain_limit_exceeded");
    }
  }
}

TEST(FileLayoutPathsTest, HostRulesJoinAndCompareByComponent) {
  const auto& rules = host_layout_path_rules();
  EXPECT_EQ(rules.join("/srv/data", "a"), "/srv/data/a");
  EXPECT_EQ(rules.join("/", "a"), "/a");
  EXPECT_TRUE(rules.is_within("/srv/data/a", "/srv/data/"));
  EXPECT_FALSE(rules.is_within("/srv/data-2", "/srv/data"));
  EXPECT_TRUE(rules.equal("/srv//data/", "/srv/data"));
  const auto& windows = windows_layout_path_rules();
  EXPECT_EQ(windows.join("C:\\", "Users"), "C:\\Users");
  EXPECT_TRUE(windows.is_within("c:\\users\\ann", "C:\\Users"));
}

}  // namespace
}  // namespace quillmere::platform::windows::file_layout
