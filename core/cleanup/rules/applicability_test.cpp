#include "core/cleanup/rules/applicability.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "test_support/temp_folder.h"

namespace quillmere::core::cleanup::rules {
namespace {

using R = RuleApplicability;
using Kind = ApplicabilityKind;

DeclarativeApplicabilitySource probe(Kind kind, std::vector<std::string> values = {}) {
  DeclarativeApplicabilitySource p;
  p.kind = kind;
  p.values = std::move(values);
  return p;
}
DeclarativeApplicabilitySource combine(Kind kind, std::vector<DeclarativeApplicabilitySource> items) {
  DeclarativeApplicabilitySource p;
  p.kind = kind;
  p.items = std::move(items);
  return p;
}

struct Snapshot final : ProcessSnapshot {
  std::set<std::string> names;
  bool contains(std::string_view name) const override { return names.contains(std::string(name)); }
};

class ApplicabilityTest : public ::testing::Test {
 protected:
  R evaluate(std::vector<DeclarativeApplicabilitySource> conditions, const ApplicationInventory& inventory,
             const ProcessSnapshot* snapshot = nullptr, bool root_exists = false) {
    CompiledCleanupRule rule;
    rule.applicability = std::move(conditions);
    rule.roots = {(folder_.path() / (root_exists ? "present" : "absent")).string()};
    return evaluate_rule_applicability(inventory, rule, snapshot, *environment_);
  }
  void SetUp() override { std::filesystem::create_directory(folder_.path() / "present"); }

  test_support::TempFolder folder_;
  std::unique_ptr<RuleEnvironment> environment_ = host_rule_environment();
  InventoryFacts empty_;
};

TEST_F(ApplicabilityTest, ConditionsStopAtTheFirstDecidingAnswer) {
  InventoryFacts partial;
  partial.is_captured = true;
  partial.applications = {"docker"};
  InventoryFacts complete = partial;
  complete.applications_are_complete = true;
  complete.tools_are_complete = true;
  Snapshot running;
  running.names = {"code.exe"};
  const auto installed = probe(Kind::application_installed, {" Docker "});
  const auto absent_app = probe(Kind::application_installed, {"absent"});
  const auto any_root = probe(Kind::any_root_exists);
  const auto process = probe(Kind::process_running, {"code.exe"});

  struct Case {
    const char* name;
    std::vector<DeclarativeApplicabilitySource> conditions;
    const ApplicationInventory* inventory;
    const ProcessSnapshot* snapshot;
    bool root;
    R expected;
  };
  const Case cases[] = {
      {"no conditions", {}, &empty_, nullptr, false, R::applicable},
      {"process unknown, then no root", {process, any_root}, &empty_, nullptr, false, R::not_applicable},
      {"process unknown, root present", {process, any_root}, &empty_, nullptr, true, R::unknown},
      {"not of unknown", {combine(Kind::not_, {process})}, &empty_, nullptr, false, R::unknown},
      {"process running", {process}, &empty_, &running, false, R::applicable},
      {"not of running", {combine(Kind::not_, {process})}, &empty_, &running, false, R::not_applicable},
      {"absent app, root present",
       {combine(Kind::any_of, {absent_app, any_root})},
       &partial,
       nullptr,
       true,
       R::applicable},
      {"uncaptured inventory", {absent_app}, &empty_, nullptr, false, R::unknown},
      {"incomplete list", {absent_app}, &partial, nullptr, false, R::unknown},
      {"complete list", {absent_app}, &complete, nullptr, false, R::not_applicable},
      {"trimmed and folded lookup", {installed}, &partial, nullptr, false, R::applicable},
      {"tool missing, tools incomplete",
       {probe(Kind::executable_available, {"git"})},
       &partial,
       nullptr,
       false,
       R::unknown},
      {"tool missing, tools complete",
       {probe(Kind::executable_available, {"git"})},
       &complete,
       nullptr,
       false,
       R::not_applicable},
      {"empty anyOf", {combine(Kind::any_of, {})}, &empty_, nullptr, false, R::not_applicable},
      {"empty allOf", {combine(Kind::all_of, {})}, &empty_, nullptr, false, R::applicable},
      {"allOf stops at not applicable",
       {combine(Kind::all_of, {process, any_root})},
       &empty_,
       nullptr,
       false,
       R::not_applicable},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluate(c.conditions, *c.inventory, c.snapshot, c.root), c.expected) << c.name;
  }
}

TEST_F(ApplicabilityTest, VersionsCompareByTheirNumbers) {
  const std::optional<std::string> none;
  struct Case {
    std::string_view version;
    std::optional<std::string> minimum, maximum;
    R expected;
  };
  const Case cases[] = {
      {"2.0", "2", "3", R::applicable},
      {"3", none, "3", R::not_applicable},
      {"1.2", "1.2.0", none, R::applicable},
      {"10", "9", none, R::applicable},
      {"1.2.3-beta4", "1.2.3.5", none, R::not_applicable},
      {"Unknown", none, none, R::unknown},
      {" unknown ", none, none, R::unknown},
      {"  ", none, none, R::unknown},
      {"99999999999999999999999.1", "0.2", none, R::applicable},  // the oversized run is left out
      {"1", "beta", none, R::applicable},
  };
  for (const auto& c : cases) EXPECT_EQ(version_in_range(c.version, c.minimum, c.maximum), c.expected) << c.version;

  InventoryFacts inventory;
  inventory.is_captured = true;
  inventory.application_version_texts = {{"editor", {}}, {"tool", {"unknown", "2.5"}}};
  inventory.applications = {"bare"};
  auto version_probe = [](std::string identifier) {
    DeclarativeApplicabilitySource p;
    p.kind = Kind::application_version;
    p.identifier = std::move(identifier);
    p.minimum = "2";
    return p;
  };
  EXPECT_EQ(evaluate({version_probe("editor")}, inventory), R::not_applicable);
  EXPECT_EQ(evaluate({version_probe("tool")}, inventory), R::applicable);
  EXPECT_EQ(evaluate({version_probe("bare")}, inventory), R::unknown);
  EXPECT_EQ(evaluate({version_probe("missing")}, inventory), R::unknown);
  inventory.applications_are_complete = true;
  EXPECT_EQ(evaluate({version_probe("missing")}, inventory), R::not_applicable);
}

TEST_F(ApplicabilityTest, SnapshotIsNeededOnlyForProcessProbes) {
  CompiledCleanupRule rule;
  rule.applicability = {combine(
      Kind::any_of, {probe(Kind::any_root_exists), combine(Kind::not_, {probe(Kind::process_running, {"x"})})})};
  EXPECT_TRUE(applicability_requires_process_snapshot(rule));
  rule.applicability = {probe(Kind::any_root_exists)};
  EXPECT_FALSE(applicability_requires_process_snapshot(rule));
}

}  // namespace
}  // namespace quillmere::core::cleanup::rules
