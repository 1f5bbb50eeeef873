#include <gtest/gtest.h>

#include "platform/error/utf8_text.h"

namespace quillmere::platform::error {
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

}  // namespace
}  // namespace quillmere::platform::error
