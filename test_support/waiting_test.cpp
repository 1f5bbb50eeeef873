#include "test_support/waiting.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace quillmere::test_support {
namespace {

using std::chrono::seconds;

// The setting scripts/test exports: whole seconds from 1 to 99999, the default when unset or empty,
// and anything else refused with the value named, never read as some other patience.
TEST(Patience, IsReadAsWholeSecondsAndAnythingElseIsRefused) {
  struct Case {
    const char* text;
    std::optional<seconds> expected;
  };
  const Case cases[] = {
      {nullptr, seconds(300)}, {"", seconds(300)},  {"1", seconds(1)},     {"300", seconds(300)},
      {"99999", seconds(99999)}, {"0", std::nullopt}, {"007", std::nullopt}, {"100000", std::nullopt},
      {"-5", std::nullopt},    {"+5", std::nullopt},  {"5s", std::nullopt},  {"1.5", std::nullopt},
      {" 5", std::nullopt},    {"five", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text == nullptr ? "(unset)" : c.text;
    const auto parsed = parse_patience(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed) << shown << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.expected) << shown;
    } else {
      ASSERT_FALSE(parsed) << shown;
      EXPECT_EQ(parsed.error(),
                "QUILLMERE_TEST_PATIENCE must be a whole number of seconds (1-99999), not '" + shown + "'");
    }
  }
}

TEST(Patience, IsNeverRoundedToNothingInACoarserUnit) {
  EXPECT_EQ(patience_in<std::chrono::milliseconds>(), patience());
  EXPECT_GE(patience_in<std::chrono::hours>(), std::chrono::hours(1));
}

}  // namespace
}  // namespace quillmere::test_support
