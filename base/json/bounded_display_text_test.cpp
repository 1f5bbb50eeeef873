#include "base/json/bounded_display_text.h"

#include <gtest/gtest.h>

namespace quillmere::base::json {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

TEST(BoundedDisplayText, ControlCharactersBecomeBlanksAndOtherTextStays) {
  const struct {
    std::string input;
    std::string output;
  } cases[] = {
      {"", ""},
      {"git\nstatus", "git status"},
      {"a\r\nb", "a  b"},
      {"a\tb", "a b"},
      {std::string("a\0b", 3), "a b"},
      {"del\x7f", "del "},
      {"c1\xC2\x85|\xC2\x9F|", "c1 | |"},
      {"nbsp\xC2\xA0kept", "nbsp\xC2\xA0kept"},
      {"bad\xFFtail", "bad\xEF\xBF\xBDtail"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bounded_display_text(c.input, 2048), c.output) << c.input;
  }
}

TEST(BoundedDisplayText, CutsAfterTheLimitCountingCharactersNotBytes) {
  EXPECT_EQ(bounded_display_text(repeat("x", 3000), 2048), repeat("x", 2048));
  const std::string emoji = "\xF0\x9F\x98\x80";
  EXPECT_EQ(bounded_display_text(repeat(emoji, 2048), 2048), repeat(emoji, 2048));
  EXPECT_EQ(bounded_display_text(repeat(emoji, 2049), 2048), repeat(emoji, 2048));
  EXPECT_EQ(bounded_display_text(repeat("y", 2047) + "\n", 2048), repeat("y", 2047) + " ");
  EXPECT_EQ(bounded_display_text(repeat("z", 2048) + "\n", 2048), repeat("z", 2048));
}

}  // namespace
}  // namespace quillmere::base::json
