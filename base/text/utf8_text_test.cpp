#include <gtest/gtest.h>

#include "base/text/utf8_text.h"

namespace quillmere::base::text {
namespace {

TEST(LossyUtf8, ReplacesEachIllFormedSequenceOnce) {
  struct Case {
    std::string input;
    std::string expected;
    bool valid;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain/ascii", "plain/ascii", true},
      {"caf\xC3\xA9", "caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"a\xFF"
       "b",
       "a" + r + "b", false},
      {"\xC0\xAF", r + r, false},          // overlong lead bytes are never valid
      {"\xED\xA0\x80", r + r + r, false},  // a surrogate: the lead's valid prefix ends at once
      {"\xE2\x82", r, false},              // a cut sequence is one replacement
      {"\xE2\x82"
       "x",
       r + "x", false},
      {"\xF4\x90\x80\x80", r + r + r + r, false},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.input), c.expected) << c.input;
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.input;
  }
}

TEST(DecodeUtf8, GivesTheCharacterAndItsLength) {
  const struct {
    std::string_view input;
    std::size_t length;
    std::uint32_t code;
  } cases[] = {
      {"A", 1, 0x41},
      {"\xC2\x80", 2, 0x80},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xED\x9F\xBF", 3, 0xD7FF},
      {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"\xE0\x80\x80", 0, 0},  // overlong
      {"\xED\xA0\x80", 0, 0},  // surrogate
      {"\xF0\x9F\x98", 0, 0},  // cut
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    std::uint32_t code = 0;
    EXPECT_EQ(decode_utf8_at(c.input, 0, code), c.length) << c.input;
    if (c.length != 0) {
      EXPECT_EQ(code, c.code) << c.input;
    }
    EXPECT_EQ(utf8_sequence_length(c.input, 0), c.length) << c.input;
  }
}

TEST(TrimUnicodeWhiteSpace, TakesWhiteSpaceFromBothEndsAndStopsAtIllFormedBytes) {
  const struct {
    std::string_view input;
    std::string_view trimmed;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0name\xE3\x80\x80", "name"},                        // no-break space, ideographic space
      {"\xE2\x80\xA8x\xC2\x85", "x"},                              // line separator, next line
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width space is not White_Space
      {" \xFF a ", "\xFF a"},                                      // a stray byte ends the trimming
      {" a \x80", "a \x80"},
      {" \xC0\xA0 a", "\xC0\xA0 a"},  // an overlong space is not a space
      {"\xE6\x97\xA5\xE6\x9C\xAC ", "\xE6\x97\xA5\xE6\x9C\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_white_space(c.input), c.trimmed) << c.input;
  }
}

}  // namespace
}  // namespace quillmere::base::text
