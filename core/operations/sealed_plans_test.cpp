#include "core/operations/sealed_plans.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::core::operations {
namespace {

PlanDigest seal(std::string_view a, std::string_view b) {
  return PlanSeal("quillmere-test-plan-v1").text(a).text(b).number(7).finish("plan-");
}

TEST(PlanSeal, TheDigestCoversEveryFieldAndItsBoundaries) {
  const auto sealed = seal("ab", "c");
  EXPECT_EQ(sealed.digest.size(), 64U);
  EXPECT_EQ(sealed.digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(sealed.id, "plan-" + sealed.digest.substr(0, 16));
  EXPECT_EQ(seal("ab", "c"), sealed);
  EXPECT_NE(seal("a", "bc").digest, sealed.digest);
  EXPECT_NE(PlanSeal("quillmere-test-plan-v2").text("ab").text("c").number(7).finish("plan-").digest, sealed.digest);
  EXPECT_NE(PlanSeal("x").optional_text(std::nullopt).finish("p").digest,
            PlanSeal("x").optional_text(std::string()).finish("p").digest);
}

TEST(PlanRegistry, APlanRunsOnceAndOnlyForTheRevisionItWasMadeFrom) {
  PlanRegistry<std::string> plans(4);
  const auto sealed = seal("uninstall", "app");
  plans.put(sealed, "rev-1", "the plan");
  EXPECT_EQ(plans.take(sealed, "rev-1"), "the plan");
  EXPECT_EQ(plans.take(sealed, "rev-1").error(), PlanRefusal::unknown_plan);

  struct Case {
    const char* what;
    std::optional<std::string> made_from;
    PlanDigest presented;
    std::optional<std::string> current;
    PlanRefusal expected;
  };
  const auto other = seal("uninstall", "other");
  const std::vector<Case> cases{
      {"another state", "rev-1", sealed, "rev-2", PlanRefusal::stale_revision},
      {"no revision when made", std::nullopt, sealed, std::nullopt, PlanRefusal::stale_revision},
      {"a changed digest", "rev-1", PlanDigest{sealed.id, other.digest}, "rev-1", PlanRefusal::digest_mismatch},
  };
  for (const auto& c : cases) {
    plans.put(sealed, c.made_from, "the plan");
    EXPECT_EQ(plans.take(c.presented, c.current).error(), c.expected) << c.what;
    // A refused plan is gone too: it must be prepared again.
    EXPECT_EQ(plans.take(sealed, c.made_from).error(), PlanRefusal::unknown_plan) << c.what;
  }
  EXPECT_EQ(kPlanRefusals.log_name(PlanRefusal::stale_revision), "stale_revision");
}

TEST(PlanRegistry, BeyondItsCapacityTheOldestPlanGoes) {
  PlanRegistry<int> plans(2);
  const auto one = seal("1", "");
  const auto two = seal("2", "");
  const auto three = seal("3", "");
  plans.put(one, "r", 1);
  plans.put(two, "r", 2);
  plans.put(three, "r", 3);
  EXPECT_EQ(plans.take(one, "r").error(), PlanRefusal::unknown_plan);
  EXPECT_EQ(plans.take(two, "r"), 2);
  EXPECT_EQ(plans.take(three, "r"), 3);
}

}  // namespace
}  // namespace quillmere::core::operations
