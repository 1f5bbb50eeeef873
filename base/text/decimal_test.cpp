#include "base/text/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace quillmere::base::text {
namespace {

TEST(UnsignedDecimal, OnePlusThenDigitsThatFitTheTypeAndNothingElse) {
  EXPECT_EQ(parse_unsigned_decimal<std::uint16_t>("65535"), 65535u);
  EXPECT_EQ(parse_unsigned_decimal<std::uint16_t>("+0"), 0u);
  EXPECT_EQ(parse_unsigned_decimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  for (const std::string_view refused : {"", "+", "++1", "-1", "+-1", " 1", "1 ", "1x", "0x10"}) {
    EXPECT_EQ(parse_unsigned_decimal<std::uint32_t>(refused), std::nullopt) << refused;
  }
  EXPECT_EQ(parse_unsigned_decimal<std::uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(parse_unsigned_decimal<std::uint64_t>("18446744073709551616"), std::nullopt);
}

}  // namespace
}  // namespace quillmere::base::text
