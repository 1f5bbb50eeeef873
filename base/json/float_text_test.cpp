#include "base/json/float_text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace quillmere::base::json {
namespace {

TEST(FloatText, PlainBetweenTenToTheMinusFiveAndTenToTheFifteenExponentOtherwise) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {2.0, "2.0"},
      {50.0, "50.0"},
      {100.0, "100.0"},
      {0.5, "0.5"},
      {12.5, "12.5"},
      {0.1, "0.1"},
      {0.00012, "0.00012"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {2.5e-7, "2.5e-7"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e16, "1e+16"},
      {1.5e20, "1.5e+20"},
      {2.5e21, "2.5e+21"},
      {-3.25, "-3.25"},
      {-1e-7, "-1e-7"},
      {18446744073709551616.0, "1.8446744073709552e+19"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(float_text(c.value), c.text) << c.text;
  }
}

TEST(FloatText, EveryTextReadsBackToTheSameValue) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) continue;
    const std::string text = float_text(value);
    double back = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(result.ec, std::errc()) << text;
    ASSERT_EQ(result.ptr, text.data() + text.size()) << text;
    ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
    // Never confusable with an integer.
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quillmere::base::json
