#include <gtest/gtest.h>

#include "core/shared/paths/host_path.h"

namespace quillmere::core::shared::paths {
namespace {

TEST(HostPath, NormalizesWithoutTouchingDotDotOrCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/home/user/", "/home/user"},
      {"/home//user/./docs//", "/home/user/docs"},
      {"/home/User/../x", "/home/User/../x"},
      {"rel/./dir/", "rel/dir"},
      {"./", "."},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(platform_normalize_path(input), expected) << input;
  }
  EXPECT_TRUE(platform_paths_equal("/a//b/", "/a/b"));
  EXPECT_FALSE(platform_paths_equal("/a/B", "/a/b"));
}

TEST(HostPath, ContainmentAndRelativePaths) {
  struct Case {
    std::string path;
    std::string root;
    bool within;
    std::optional<std::string> relative;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true, ""},
      {"/a/b/", "/a/b", true, ""},
      {"/a/b/c/d", "/a/b", true, "c/d"},
      {"/a/b//c", "/a/b/", true, "c"},
      {"/a/bc", "/a/b", false, std::nullopt},
      {"/a", "/a/b", false, std::nullopt},
      {"/x/y", "/", true, "x/y"},
      {"/A/b", "/a", false, std::nullopt},
      {"rel", "/", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " in " + c.root);
    EXPECT_EQ(platform_path_is_within(c.path, c.root), c.within);
    const auto relative = platform_relative_path(c.path, c.root);
    ASSERT_EQ(relative.has_value(), c.relative.has_value());
    if (relative) {
      EXPECT_EQ(relative->native(), *c.relative);
    }
  }
}

TEST(HostPath, DisplayTextIsLossyAndBounded) {
  EXPECT_EQ(platform_strip_verbatim_prefix("/tmp/caf\xC3\xA9/x\xFF"), "/tmp/caf\xC3\xA9/x\xEF\xBF\xBD");
  const std::string long_path = "/" + std::string(9000, 'a');
  const std::string bounded = bounded_display_path(long_path);
  EXPECT_EQ(bounded.substr(0, 8192), long_path.substr(0, 8192));
  EXPECT_EQ(bounded.substr(8192), "\xE2\x80\xA6[truncated]");
}

TEST(HostPath, OrderingKeysFoldCaseAndSeparators) {
  EXPECT_EQ(path_ordering_key("C:\\Users\\\xC3\x89MILE\\x"), "c:/users/\xC3\xA9mile/x");
  EXPECT_EQ(path_ordering_key("/tmp/B\xFF"), "/tmp/b\xEF\xBF\xBD");
  // A prefix sorts first, and "/" sorts before digits and letters.
  EXPECT_LT(path_ordering_key("/a"), path_ordering_key("/a/b"));
  EXPECT_LT(path_ordering_key("C:\\A\\z"), path_ordering_key("c:/a0"));
}

}  // namespace
}  // namespace quillmere::core::shared::paths
