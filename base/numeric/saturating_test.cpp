#include "base/numeric/saturating.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace quillmere::base::numeric {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(Saturating, HoldsAtTheEndsInsteadOfWrapping) {
  struct Case {
    std::uint64_t a;
    std::uint64_t b;
    std::uint64_t sum;
    std::uint64_t difference;
  };
  const Case cases[] = {
      {2, 3, 5, 0}, {kMax - 1, 1, kMax, kMax - 2}, {kMax - 1, 2, kMax, kMax - 3}, {kMax, kMax, kMax, 0}, {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(saturating_sub(c.a, c.b), c.difference) << c.a << " - " << c.b;
  }
  static_assert(saturating_add(kMax, 1) == kMax);
}

}  // namespace
}  // namespace quillmere::base::numeric
