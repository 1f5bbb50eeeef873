#include "core/cleanup/rules/matcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::core::cleanup::rules {
namespace {

using K = CompiledMatcherKind;
using namespace std::chrono_literals;

const auto kNow = std::chrono::system_clock::time_point{} + 1'000'000'000s;

CompiledMatcher list(K kind, std::vector<std::string> values) { return {kind, std::move(values), 0, {}}; }
CompiledMatcher number(K kind, std::uint64_t n) { return {kind, {}, n, {}}; }
CompiledMatcher node(K kind, std::vector<CompiledMatcher> children) { return {kind, {}, 0, std::move(children)}; }

bool selects(const CompiledMatcher& m, std::string_view entry, EntryMetadata metadata = {},
             std::string_view root = "C:\\Users\\u\\AppData\\Local\\Vendor",
             PathDialect dialect = PathDialect::windows) {
  return evaluate_cleanup_matcher(dialect, root, entry, metadata, m, kNow);
}

TEST(EntryMatcherTest, NamesExtensionsAndGlobs) {
  const std::string r = "C:\\Users\\u\\AppData\\Local\\Vendor\\";
  struct Case {
    CompiledMatcher matcher;
    std::string name;
    bool selected;
  };
  const std::vector<Case> cases{
      {list(K::name_equals, {"ccache.conf"}), "CCache.CONF", true},
      {list(K::name_equals, {"ccache.conf"}), "ccache.conf.bak", false},
      {list(K::name_equals, {"ccache.conf"}), "ccache.conf ", false},
      {list(K::extension_in, {"tmp", "dmp"}), "a.TMP", true},
      {list(K::extension_in, {"tmp", "dmp"}), "crash.dmp", true},
      {list(K::extension_in, {"tmp", "dmp"}), ".tmp", false},
      {list(K::extension_in, {"tmp", "dmp"}), "a.tmp.gz", false},
      {list(K::extension_in, {".."}), "report.", true},
      {list(K::name_glob, {"thumbcache_*.db"}), "thumbcache_1024.db", true},
      {list(K::name_glob, {"thumbcache_*.db"}), "THUMBCACHE_.DB", true},
      {list(K::name_glob, {"thumbcache_*.db"}), "thumbcache_a.db.db", true},
      {list(K::name_glob, {"thumbcache_*.db"}), "thumbcache_1024.db.bak", false},
      {list(K::name_glob, {"*"}), "anything", true},
      {list(K::name_glob, {"?"}), "\xC3\xA9", true},
      {list(K::name_glob, {"?"}), "ab", false},
      {list(K::name_glob, {"[a]"}), "a", false},
      {list(K::name_glob, {"[a]"}), "[a]", true},
      {list(K::name_glob, {""}), "a", false},
      {list(K::name_equals, {"\xC3\x89"}), "\xC3\xA9", false},           // only A-Z fold
      {node(K::not_, {list(K::name_equals, {"x"})}), "\xFF\xFE", true},  // a name that is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(selects(c.matcher, r + c.name), c.selected) << c.name;
}

TEST(EntryMatcherTest, SegmentsAndDepthCountBelowTheRootOnly) {
  const auto segment = list(K::path_segment_in, {"Cache"});
  EXPECT_TRUE(selects(segment, "C:\\Users\\u\\AppData\\Local\\Vendor\\cache"));
  EXPECT_TRUE(selects(segment, "C:\\Users\\u\\AppData\\Local\\Vendor\\Cache\\data_0"));
  const std::string cache_root = "C:\\Users\\u\\AppData\\Local\\Cache";
  EXPECT_FALSE(selects(segment, cache_root, {}, cache_root));
  EXPECT_FALSE(selects(segment, cache_root + "\\data_0", {}, cache_root));
  // Outside the root the whole path takes part.
  EXPECT_TRUE(selects(list(K::path_segment_in, {"c:"}), "C:\\Other\\x"));

  EXPECT_TRUE(selects(number(K::max_depth, 1), "C:\\Users\\u\\AppData\\Local\\Vendor\\a"));
  EXPECT_FALSE(selects(number(K::max_depth, 1), "C:\\Users\\u\\AppData\\Local\\Vendor\\a\\b"));
  EXPECT_TRUE(selects(number(K::max_depth, 0), "C:\\Users\\u\\AppData\\Local\\Vendor"));
  EXPECT_FALSE(selects(number(K::max_depth, 5), "C:\\Elsewhere"));
  // Windows spellings that differ beyond ASCII case still lie below their root.
  EXPECT_TRUE(selects(number(K::max_depth, 1), "c:\\\xC3\xA4rger\\x", {}, "C:\\\xC3\x84rger"));
  // Host paths: compared byte for byte.
  EXPECT_TRUE(selects(number(K::max_depth, 1), "/home/u/.cache/x", {}, "/home/u/.cache", PathDialect::host));
  EXPECT_FALSE(selects(number(K::max_depth, 1), "/home/U/.cache/x", {}, "/home/u/.cache", PathDialect::host));
  EXPECT_TRUE(selects(segment, "/home/u/.cache/a/Cache/b", {}, "/home/u/.cache", PathDialect::host));
}

TEST(EntryMatcherTest, AgeSizeKindsAndComposition) {
  const std::string entry = "C:\\Users\\u\\AppData\\Local\\Vendor\\f";
  const auto written = [](auto ago) { return EntryMetadata{0, 0, 100, kNow - ago}; };
  EXPECT_TRUE(selects(number(K::older_than_days, 7), entry, written(604'800s)));
  EXPECT_FALSE(selects(number(K::older_than_days, 7), entry, written(604'799'900ms)));
  const EntryMetadata future{0, 0, 100, kNow + 60s};
  EXPECT_FALSE(selects(number(K::older_than_days, 0), entry, future));
  EXPECT_FALSE(selects(number(K::newer_than_days, 1), entry, future));
  EXPECT_TRUE(selects(node(K::not_, {number(K::older_than_days, 0)}), entry, future));
  EXPECT_FALSE(selects(number(K::older_than_days, 213'503'982'334'602), entry, written(1'000'000s)));
  EXPECT_TRUE(selects(number(K::newer_than_days, 213'503'982'334'602), entry, written(1'000'000s)));
  EXPECT_FALSE(selects(number(K::newer_than_days, 0), entry, written(0s)));

  EXPECT_FALSE(selects(number(K::larger_than_bytes, 100), entry, written(0s)));
  EXPECT_FALSE(selects(number(K::smaller_than_bytes, 100), entry, written(0s)));
  EXPECT_TRUE(selects(number(K::smaller_than_bytes, 101), entry, written(0s)));

  const CompiledMatcher file_only{K::file_only, {}, 0, {}};
  EXPECT_FALSE(selects(file_only, entry, {kAttributeDirectory, 0, 0, kNow}));
  EXPECT_FALSE(selects(file_only, entry, {kAttributeReparsePoint, kReparseTagNameSurrogate | 0xC, 0, kNow}));
  EXPECT_TRUE(selects(file_only, entry, {kAttributeReparsePoint, 0x9000001A, 0, kNow}));
  EXPECT_TRUE(selects(file_only, entry, {}));

  EXPECT_TRUE(selects(node(K::all_of, {}), entry));
  EXPECT_FALSE(selects(node(K::any_of, {}), entry));
  EXPECT_TRUE(selects(node(K::not_, {node(K::any_of, {})}), entry));
  EXPECT_TRUE(selects(node(K::not_, {node(K::not_, {CompiledMatcher{}})}), entry));
}

// An entry is as young as the youngest folder between it and the rule's root: a folder moved in
// a moment ago brings old files. The root's own change, and the changes of folders above it that
// the walk knew, do not count.
TEST(EntryMatcherTest, AnEntryIsAsYoungAsTheYoungestFolderBetweenItAndTheRoot) {
  const auto week = number(K::older_than_days, 7);
  const auto old = kNow - 30 * 24h;
  const auto fresh = kNow - 1h;
  const std::string root = "/tmp";
  struct Case {
    std::string entry;
    std::vector<std::chrono::system_clock::time_point> folders;  // outermost first, ending with its own
    bool selected;
  };
  const std::vector<Case> cases{
      {"/tmp/proj/a.o", {fresh}, false},              // the folder it lies in was moved in
      {"/tmp/proj/src/a.o", {fresh, old}, false},     // a folder further up was
      {"/tmp/proj/src/a.o", {old, old}, true},        // none was
      {"/tmp/a.o", {fresh}, true},                    // directly in the root: the root's change is no arrival
      {"/tmp/proj/a.o", {fresh, old}, true},          // a folder above the root the walk also knew
      {"/elsewhere/proj/a.o", {fresh, fresh}, true},  // not below the root: its own time only
      {"/tmp/proj/a.o", {}, true},                    // no folders known
  };
  for (const auto& c : cases) {
    EntryMetadata metadata{0, 0, 100, old};
    metadata.folder_changes = c.folders;
    EXPECT_EQ(selects(week, c.entry, metadata, root, PathDialect::host), c.selected) << c.entry;
  }
  // The same folders make an entry new for a rule that takes what is recent.
  EntryMetadata moved{0, 0, 100, old};
  const std::vector<std::chrono::system_clock::time_point> folders{fresh};
  moved.folder_changes = folders;
  EXPECT_TRUE(selects(number(K::newer_than_days, 1), "/tmp/proj/a.o", moved, root, PathDialect::host));
}

TEST(EntryMatcherTest, DepthLimitOfATree) {
  EXPECT_EQ(matcher_max_depth_limit(number(K::max_depth, 3)), 3u);
  EXPECT_EQ(matcher_max_depth_limit(node(K::all_of, {number(K::max_depth, 3), number(K::max_depth, 2), {}})), 2u);
  EXPECT_EQ(matcher_max_depth_limit(node(K::any_of, {number(K::max_depth, 3), number(K::max_depth, 2)})), 3u);
  EXPECT_EQ(matcher_max_depth_limit(node(K::any_of, {number(K::max_depth, 3), CompiledMatcher{}})), std::nullopt);
  EXPECT_EQ(matcher_max_depth_limit(node(K::not_, {number(K::max_depth, 3)})), std::nullopt);
}

}  // namespace
}  // namespace quillmere::core::cleanup::rules
