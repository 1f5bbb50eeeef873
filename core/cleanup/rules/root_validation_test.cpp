#include "core/cleanup/rules/root_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::core::cleanup::rules {
namespace {

using V = ControlledPathVariable;

ParsedRootTemplate tpl(std::string_view text) {
  auto parsed = parse_root_template(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(ParsedRootTemplate{});
}

TEST(RootTemplateGrammarTest, ParsesOneVariableAndPlainSegments) {
  EXPECT_EQ(tpl("${home}"), (ParsedRootTemplate{V::home, {}}));
  EXPECT_EQ(tpl("${home}/.cache/blender"), (ParsedRootTemplate{V::home, {".cache", "blender"}}));
  EXPECT_EQ(tpl("${local_app_data}/Google/Chrome/User Data").segments.back(), "User Data");
  std::string deepest = "${temp}";
  for (int i = 0; i < 32; ++i) deepest += "/s";
  EXPECT_TRUE(parse_root_template(deepest));

  struct Case {
    std::string text, message;
  };
  const std::vector<Case> cases{
      {"", "root templates must use `/` separators: "},
      {" ${home}", "root templates must use `/` separators:  ${home}"},
      {"${home}\\AppData", "root templates must use `/` separators: ${home}\\AppData"},
      {"$home/x", "root templates must start with a controlled variable: $home/x"},
      {"${home", "root templates must start with a controlled variable: ${home"},
      {"${HOME}/x", "root template uses an unauthorized variable: HOME"},
      {"${home}//x", "root templates may contain only one leading variable: ${home}//x"},
      {"${home}/${temp}", "root templates may contain only one leading variable: ${home}/${temp}"},
      {"${home}x", "root templates may contain only one leading variable: ${home}x"},
      {"${home}/x/", "root template contains an invalid path segment: ${home}/x/"},
      {"${home}/a/../b", "root template contains an invalid path segment: ${home}/a/../b"},
      {"${home}/a:b", "root template contains an invalid path segment: ${home}/a:b"},
      {"${home}/ a", "root template contains an invalid path segment: ${home}/ a"},
      {deepest + "/s", "root template contains an invalid path segment: " + deepest + "/s"},
      {"${home}/" + std::string(1020, 'a'),
       "root templates must use `/` separators: ${home}/" + std::string(1020, 'a')},
  };
  for (const auto& c : cases) {
    auto parsed = parse_root_template(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().diagnostic, c.message);
  }
}

TEST(RootPolicyTest, NameListsAndHomePaths) {
  using S = std::vector<std::string>;
  EXPECT_TRUE(is_protected_home_item_name("OneDrive - Contoso"));
  EXPECT_FALSE(is_protected_home_item_name("OneDriveTemp"));
  EXPECT_TRUE(is_cache_location_segment("__Cache"));
  EXPECT_TRUE(is_cache_location_segment(".tmp"));
  EXPECT_TRUE(is_cache_location_segment("Logs"));
  EXPECT_FALSE(is_cache_location_segment("catalog"));

  struct Case {
    S segments;
    bool automatic, custom;
  };
  const std::vector<Case> cases{
      {{"Code"}, true, false},
      {{".ssh"}, true, true},
      {{"Library", "Caches"}, false, false},
      {{"Library", "Caches", "com.apple.bird"}, true, true},
      {{"Library", "Mail"}, true, true},
      {{".local", "share", "NuGet", "v3-cache"}, false, false},
      {{".local", "share", "NuGet", "v3-cache", "x"}, true, false},
      {{".local", "share", "fonts"}, true, false},
      {{".local", "share"}, true, false},
      {{"tools", "repo", ".git"}, true, true},
      {{".cache", "app"}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_protected_home_path(c.segments), c.automatic) << c.segments.back();
    EXPECT_EQ(is_protected_home_path_for_custom(c.segments), c.custom) << c.segments.back();
  }
}

TEST(RootPolicyTest, TemplatePredicates) {
  struct Case {
    std::string_view text;
    bool cache, whole;
  };
  const Case cases[] = {
      {"${local_app_data}/CrashDumps", true, true},
      {"${local_app_data}/SomeApp/Cache", true, true},
      {"${local_app_data}/SomeApp/Data", false, true},
      {"${temp}/x", false, false},
      {"${darwin_user_cache}/x", true, false},
      {"${darwin_user_cache}", false, false},
      {"${program_data}/Microsoft/Windows/WER/ReportQueue", true, false},
      {"${home}/.cache/app", true, true},
      {"${home}/Documents/app", false, false},
      {"${home}/.cache/cookies", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_explicit_cache_location(tpl(c.text)), c.cache) << c.text;
    EXPECT_EQ(is_safe_whole_root_path(tpl(c.text)), c.whole) << c.text;
  }
}

TEST(RootPolicyTest, RootsInsideHomeOnRealPaths) {
  struct Case {
    PathDialect dialect;
    std::string_view root, home, automatic, custom;
  };
  const Case cases[] = {
      {PathDialect::host, "/home/u", "/home/u", "automatic cleanup cannot own the user home directory",
       "custom cleanup cannot own the user home directory"},
      {PathDialect::host, "/home/u/code/build", "/home/u", "automatic cleanup cannot own protected user content", ""},
      {PathDialect::host, "/srv/cache", "/home/u", "", ""},
      {PathDialect::host, "/home/u/x/../.ssh", "/home/u", "cleanup policy requires normalized path roots",
       "cleanup policy requires normalized path roots"},
      {PathDialect::windows, "D:\\Cache", "C:\\Users\\u", "", ""},
      {PathDialect::windows, "c:\\users\\U\\.SSH\\x", "C:\\Users\\u",
       "automatic cleanup cannot own protected user content", "custom cleanup cannot own protected user content"},
  };
  for (const auto& c : cases) {
    auto automatic = validate_automatic_cleanup_root(c.dialect, c.root, c.home);
    auto custom = validate_custom_cleanup_root(c.dialect, c.root, c.home);
    EXPECT_EQ(automatic ? std::string() : automatic.error().diagnostic, c.automatic) << c.root;
    EXPECT_EQ(custom ? std::string() : custom.error().diagnostic, c.custom) << c.root;
  }
}

}  // namespace
}  // namespace quillmere::core::cleanup::rules
