#include "platform/windows/api/standin/short_names.h"

#include <gtest/gtest.h>

namespace quillmere::platform::windows::api::standin {
namespace {

TEST(ShortNamesTest, AliasesFollowTheEightDotThreeRules) {
  const std::vector<std::string> names = {"AUTOEXEC.BAT", "Program Files", "Program Files (x86)",
                                          "ProgramData",  "a+b;c.txt",     "long.extension",
                                          "readme",       "v1.2.3.tar.gz"};
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Program Files", "PROGRA~1"}, {"Program Files (x86)", "PROGRA~2"}, {"ProgramData", "PROGRA~3"},
      {"a+b;c.txt", "A_B_C~1.TXT"},  {"long.extension", "LONG~1.EXT"},    {"v1.2.3.tar.gz", "V123TA~1.GZ"},
  };
  EXPECT_EQ(short_name_aliases(names), expected);
  EXPECT_EQ(long_name_for_alias(names, "progra~2"), "Program Files (x86)");
  EXPECT_FALSE(long_name_for_alias(names, "PROGRA~9"));
  // Names that already fit get no alias.
  EXPECT_FALSE(long_name_for_alias(names, "README~1"));
}

TEST(ShortNamesTest, NumbersGrowAndTheBaseShrinks) {
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back("Documents " + std::to_string(100 + i));
  auto aliases = short_name_aliases(names);
  ASSERT_EQ(aliases.size(), 12u);
  EXPECT_EQ(aliases[0].second, "DOCUME~1");
  EXPECT_EQ(aliases[8].second, "DOCUME~9");
  EXPECT_EQ(aliases[9].second, "DOCUM~10");
}

}  // namespace
}  // namespace quillmere::platform::windows::api::standin
