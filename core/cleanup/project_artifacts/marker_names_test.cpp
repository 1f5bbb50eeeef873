#include "core/cleanup/project_artifacts/marker_names.h"

#include <gtest/gtest.h>

namespace quillmere::core::cleanup::project_artifacts {
namespace {

TEST(ProjectMarkerNamesTest, OnlyAsciiLettersAreFolded) {
  const auto sets =
      MarkerNameSets::build({"Package.json", "package.json", "\xC3\x84PP.JSON"}, {".CSPROJ"}, {"Node_Modules"});
  EXPECT_EQ(sets.names.size(), 2u);

  struct Case {
    const char* file;
    bool marker;
  };
  const Case cases[] = {
      {"PACKAGE.JSON", true},     {"package.json", true},    {"App.csproj", true},
      {"App.csproj.user", false}, {"\xC3\x84PP.JSON", true},  // ÄPP.JSON
      {"\xC3\x84pp.json", true},                              // Äpp.json
      {"\xC3\xA4pp.json", false},                             // äpp.json: the non-ASCII letter must match as written
      {"package.json5", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sets.is_marker_file(c.file), c.marker) << c.file;

  EXPECT_TRUE(sets.may_enter_directory("src"));
  EXPECT_FALSE(sets.may_enter_directory("node_modules"));
  EXPECT_FALSE(sets.may_enter_directory("NODE_MODULES"));
  EXPECT_FALSE(sets.may_enter_directory(".git"));
}

TEST(ProjectMarkerNamesTest, PatternsAreUtf16UnitsWithSurrogatePairs) {
  EXPECT_EQ(encode_utf16_units("C:\\a\\*"), u"C:\\a\\*");
  // U+1F600 above the basic plane becomes a pair; no terminator is added.
  EXPECT_EQ(encode_utf16_units("x\xF0\x9F\x98\x80"), (std::u16string{u'x', 0xD83D, 0xDE00}));
  EXPECT_EQ(encode_utf16_units("\xC3\xA4"), u"\u00E4");
}

}  // namespace
}  // namespace quillmere::core::cleanup::project_artifacts
