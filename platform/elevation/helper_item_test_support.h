#pragma once

// For tests of a helper's answer: the whole response accepted or refused, and each of its items
// read as its value or refused with the error code, what may have changed and the diagnostic.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "platform/error/platform_error.h"

namespace quillmere::platform::elevation::item_fixtures {

// A response that was read after the change was asked for: accepted, or (`refusal` given)
// refused with that diagnostic as a change that may have happened.
template <typename Accepted>
void expect_response_accepted_or_refused(const Accepted& accepted, const char* refusal) {
  if (refusal == nullptr) {
    EXPECT_TRUE(accepted.has_value()) << accepted.error().diagnostic;
  } else {
    ASSERT_FALSE(accepted.has_value());
    EXPECT_EQ(accepted.error().diagnostic, refusal);
    EXPECT_EQ(accepted.error().mutation_state, error::MutationState::MayHaveChanged);
  }
}

template <typename Item>
struct ItemCase {
  Item item;
  bool succeeds;
  error::PlatformErrorCode code;
  error::MutationState state;
  std::string diagnostic;
};

// `interpret` reads one item; a case that succeeds must read as `expected`.
template <typename Item, typename Interpret, typename Value>
void expect_items_interpreted(const std::vector<ItemCase<Item>>& cases, Interpret interpret, const Value& expected) {
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    const auto interpreted = interpret(c.item);
    ASSERT_EQ(interpreted.has_value(), c.succeeds);
    if (c.succeeds) {
      EXPECT_EQ(*interpreted, expected);
    } else {
      EXPECT_EQ(interpreted.error().code, c.code);
      EXPECT_EQ(interpreted.error().mutation_state, c.state);
      EXPECT_EQ(interpreted.error().diagnostic, c.diagnostic);
    }
  }
}

}  // namespace quillmere::platform::elevation::item_fixtures
