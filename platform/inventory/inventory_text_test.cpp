#include "platform/inventory/inventory_text.h"

#include <gtest/gtest.h>

namespace quillmere::platform::inventory {
namespace {

TEST(InventoryTextTest, InventoryKeyTrimsUnicodeWhiteSpaceAndFoldsFully) {
  struct Case {
    std::string_view text, key;
  };
  const Case cases[] = {
      {"  Google Chrome ", "google chrome"},
      // Ideographic space and no-break space are White_Space; the word joiner is not.
      {"\xE3\x80\x80"
       "Docker\xC2\xA0",
       "docker"},
      {"\xE2\x81\xA0x", "\xE2\x81\xA0x"},
      // Final sigma: the last capital sigma of a word lower-cases to the final form.
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      // Capital I with dot above lower-cases to i followed by a combining dot (two code points).
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},
      {"\xC3\x84RGER", "\xC3\xA4rger"},
      // Ill-formed bytes become U+FFFD instead of breaking the key.
      {"A\xFF", "a\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(inventory_key(c.text), c.key) << c.text;
}

TEST(InventoryTextTest, NameNormalizationKeepsLettersAndDigitsOfAnyScript) {
  EXPECT_EQ(normalize_name_text("Windows Terminal"), "windowsterminal");
  EXPECT_EQ(normalize_name_text("7-Zip (x64)"), "7zipx64");
  EXPECT_EQ(normalize_name_text("\xC3\x84rger-Tool"), "\xC3\xA4rgertool");
  // Other numbers (superscript two) count as numeric.
  EXPECT_EQ(normalize_name_text("x\xC2\xB2!"), "x\xC2\xB2");
  EXPECT_EQ(unicode_character_count("\xC3\xA4rg"), 3u);
}

TEST(InventoryTextTest, AsciiComparisonsFoldOnlyAsciiLetters) {
  EXPECT_TRUE(ascii_iequal("Vendor.App", "vendor.app"));
  EXPECT_FALSE(ascii_iequal("\xC3\x84", "\xC3\xA4"));
  EXPECT_TRUE(ascii_iless("abc", "ABCD"));
  EXPECT_FALSE(ascii_iless("ABCD", "abc"));
  EXPECT_EQ(ascii_lower_text("README.TXT"), "readme.txt");
}

}  // namespace
}  // namespace quillmere::platform::inventory
