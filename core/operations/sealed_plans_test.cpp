#include "core/operations/sealed_plans.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// One plan is held at a time and taken once: asked for under another id it
// stays; taken late or for another revision it is gone.
TEST(PendingPlanSlot, APlanIsTakenOnceBeforeItExpiresForItsRevision) {
  PendingPlanSlot<std::string> slot;
  EXPECT_EQ(slot.take("plan-1", 0).error(), PendingPlanRefusal::unknown);
  struct Case {
    const char* what;
    std::string asked;
    std::uint64_t now_ms;
    std::optional<std::string> revision;
    std::expected<std::string, PendingPlanRefusal> first;
    std::expected<std::string, PendingPlanRefusal> then;
  };
  const std::vector<Case> cases{
      {"in time", "plan-1", 100, "rev", "the plan", std::unexpected(PendingPlanRefusal::unknown)},
      {"at its expiry", "plan-1", 1000, "rev", "the plan", std::unexpected(PendingPlanRefusal::unknown)},
      {"another id", "plan-2", 100, "rev", std::unexpected(PendingPlanRefusal::replaced), "the plan"},
      {"late", "plan-1", 1001, "rev", std::unexpected(PendingPlanRefusal::expired),
       std::unexpected(PendingPlanRefusal::unknown)},
      {"another revision", "plan-1", 100, "rev-2", std::unexpected(PendingPlanRefusal::stale),
       std::unexpected(PendingPlanRefusal::unknown)},
  };
  for (const auto& c : cases) {
    slot.put("plan-1", 1000, "the plan", "rev");
    EXPECT_EQ(slot.take(c.asked, c.now_ms, c.revision), c.first) << c.what;
    EXPECT_EQ(slot.take("plan-1", 100, "rev"), c.then) << c.what;
  }
  // A newer plan replaces the held one.
  slot.put("plan-1", 1000, "first", "rev");
  slot.put("plan-2", 1000, "second", "rev");
  EXPECT_EQ(slot.peek("plan-1"), std::nullopt);
  EXPECT_EQ(slot.peek("plan-2"), "second");
  // Looking says why a plan is not there, and leaves the held one as it was.
  EXPECT_EQ(slot.look("plan-1").error(), PendingPlanRefusal::replaced);
  EXPECT_EQ(slot.look("plan-2"), "second");
  EXPECT_EQ(slot.take("plan-1", 100, "rev").error(), PendingPlanRefusal::replaced);
  EXPECT_EQ(slot.take("plan-2", 100, "rev"), "second");
  EXPECT_EQ(slot.look("plan-2").error(), PendingPlanRefusal::unknown);
}

}  // namespace
}  // namespace quillmere::core::operations
