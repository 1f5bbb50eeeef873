#include "core/shared/log/bounded_text.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quillmere::core::shared::log {
namespace {

std::string repeat_piece(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.append(piece);
  return out;
}

TEST(BoundedErrorText, KeepsAtMostTheLimitInCharactersAndMarksTheCut) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  const std::string four_byte = "\U0001F600";
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"short", "disk full", "disk full"},
      {"exactly the limit", repeat_piece("a", 8192), repeat_piece("a", 8192)},
      {"one over the limit", repeat_piece("a", 8193), repeat_piece("a", 8192) + "\u2026[truncated]"},
      {"two-byte characters at the limit", repeat_piece("\u00e9", 8192), repeat_piece("\u00e9", 8192)},
      {"four-byte characters one over", repeat_piece(four_byte, 8193),
       repeat_piece(four_byte, 8192) + "\u2026[truncated]"},
      {"ill-formed bytes are replaced", "bad \xff\xfe end", "bad \uFFFD\uFFFD end"},
      {"truncated sequence at the end", "cut \xe2\x80", "cut \uFFFD"},
      {"encoded surrogate", "s \xed\xa0\x80", "s \uFFFD\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bounded_error_text(c.input), c.expected) << c.name;
  }
}

TEST(BoundedErrorText, FourByteCutFallsAfter32768Bytes) {
  const std::string text = bounded_error_text(repeat_piece("\U0001F600", 8193));
  EXPECT_EQ(text.size(), 32768u + 14u);
  EXPECT_EQ(text.substr(32768), "\u2026[truncated]");
}

TEST(BoundedErrorText, ReplacedBytesCountAsCharacters) {
  const std::string text = bounded_error_text(repeat_piece("\xff", 8193));
  EXPECT_EQ(text, repeat_piece("\uFFFD", 8192) + "\u2026[truncated]");
}

TEST(BoundedErrorText, ErrorValuesUseTheirDisplayText) {
  EXPECT_EQ(bounded_error_text(std::runtime_error(repeat_piece("x", 9000))),
            repeat_piece("x", 8192) + "\u2026[truncated]");
  const std::error_code code = std::make_error_code(std::errc::no_such_file_or_directory);
  EXPECT_EQ(bounded_error_text(code), code.message());
}

}  // namespace
}  // namespace quillmere::core::shared::log
