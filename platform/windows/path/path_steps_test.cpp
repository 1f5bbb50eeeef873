#include "platform/windows/path/path_steps.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillmere::platform::windows::path {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

TEST(PathStepsTest, AncestorsEndAtTheRoot) {
  EXPECT_THAT(collect_path_ancestors("/a/b"), ElementsAre("/a/b", "/a", "/"));
  EXPECT_THAT(collect_path_ancestors("/"), ElementsAre("/"));
  EXPECT_THAT(collect_path_ancestors("name"), ElementsAre("name", ""));

  std::vector<std::string> texts;
  for (const auto& ancestor : collect_windows_path_ancestors(WindowsPath("C:\\a\\b"))) texts.push_back(ancestor.text());
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_TRUE(WindowsPath(texts[1]) == WindowsPath("C:\\a"));
  EXPECT_TRUE(WindowsPath(texts[2]) == WindowsPath("C:\\"));
}

TEST(PathStepsTest, RelativePathBelowARoot) {
  struct Case {
    std::string path;
    std::string root;
    std::optional<std::string> relative;
  };
  const Case cases[] = {
      {"C:\\data\\projects\\app", "C:\\data", "projects\\app"},
      {"C:\\Data\\Projects\\App", "c:\\data\\", "projects\\app"},  // comparison form: lower case
      {"\\\\?\\C:\\data\\x", "C:\\data", "x"},
      {"C:\\data", "C:\\data", std::nullopt},
      {"C:\\database", "C:\\data", std::nullopt},
      {"D:\\data\\x", "C:\\data", std::nullopt},
      {"C:\\x\\y", "C:\\", "x\\y"},
  };
  for (const auto& test_case : cases) {
    EXPECT_EQ(windows_relative_path(test_case.path, test_case.root), test_case.relative) << test_case.path;
  }
  // Prefix and root separator count as one component each.
  EXPECT_EQ(rebuild_path_after_components(WindowsPath("C:\\data\\projects\\app"), 3), "projects\\app");
  EXPECT_EQ(rebuild_path_after_components(WindowsPath("C:\\data"), 3), "");
}

}  // namespace
}  // namespace quillmere::platform::windows::path
