#include "core/cleanup/rules/scan_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "core/shared/hash/blake3_hasher.h"

namespace quillmere::core::cleanup::rules {
namespace {

using K = CompiledMatcherKind;
constexpr auto kWindows = SourcePlatform::windows;

CompiledCleanupRule rule(std::string id, CleanupCategory category, std::vector<std::string> roots,
                         CompiledMatcher matcher = {}) {
  CompiledCleanupRule r;
  r.id = std::move(id);
  r.category = category;
  r.roots = std::move(roots);
  r.matcher = std::move(matcher);
  return r;
}

CompiledMatcher extensions(std::vector<std::string> values) { return {K::extension_in, std::move(values), 0, {}}; }

CleanupScanPlan build(std::vector<CompiledCleanupRule> rules, std::vector<std::string> volumes = {}) {
  const std::unique_ptr<bool[]> flags(new bool[rules.size() + 1]);
  std::fill_n(flags.get(), rules.size(), true);
  const std::span<const bool> all(flags.get(), rules.size());
  auto plan = build_cleanup_scan_plan(std::move(rules), all, volumes, kWindows);
  EXPECT_TRUE(plan) << (plan ? "" : plan.error().diagnostic);
  return plan ? std::move(*plan) : CleanupScanPlan{};
}

std::string owner_id(const CleanupScanPlan& plan, std::string_view entry, EntryMetadata metadata = {}) {
  for (const auto& task : plan.task_roots) {
    if (!rule_path_is_within(PathDialect::windows, entry, task.root_path)) continue;
    auto owner = find_scan_plan_entry_owner(plan, task, entry, metadata);
    return owner ? plan.rules[owner->rule_index].id : std::string("none");
  }
  return "outside";
}

TEST(ScanPlanTest, FlagsAndRootsDecideWhichRulesNeedAWalk) {
  std::vector<CompiledCleanupRule> rules{rule("a", CleanupCategory::system, {"C:\\A"}),
                                         rule("b", CleanupCategory::system, {}),
                                         rule("c", CleanupCategory::system, {"C:\\C"})};
  const bool two[] = {true, false};
  EXPECT_EQ(build_cleanup_scan_plan(rules, two, {}, kWindows).error().diagnostic,
            "scan plan rule count does not match applicability results");
  const bool flags[] = {true, true, false};
  auto plan = build_cleanup_scan_plan(rules, flags, {}, kWindows);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->completed_without_io, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(scan_plan_active_rules(*plan), std::vector<std::string>{"C:\\A"});
  ASSERT_EQ(plan->task_roots.size(), 1u);
  EXPECT_EQ(plan->task_roots[0].volume, "C:\\");
}

TEST(ScanPlanTest, OwnershipPrecedence) {
  const std::string root = "C:\\Users\\u\\AppData\\Local\\X";
  const std::array<bool, 2> both{true, true};
  auto refused = build_cleanup_scan_plan(
      {rule("app.z", CleanupCategory::application, {root}), rule("app.a", CleanupCategory::application, {root})}, both,
      {}, kWindows);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic, "scan plan ownership conflict: app.a and app.z use the same root and priority");

  auto by_score = build({rule("app.all", CleanupCategory::application, {root}),
                         rule("app.logs", CleanupCategory::application, {root}, extensions({"log"}))});
  EXPECT_EQ(owner_id(by_score, root + "\\a.log"), "app.logs");
  EXPECT_EQ(owner_id(by_score, root + "\\a.bin"), "app.all");

  auto by_class =
      build({rule("system.x", CleanupCategory::system, {root}), rule("browser.x", CleanupCategory::browser, {root})});
  EXPECT_EQ(owner_id(by_class, root + "\\f"), "browser.x");

  const std::string deeper = root + "\\Cache";
  auto custom =
      build({rule("app.deep", CleanupCategory::application, {deeper}),
             rule("custom.10", CleanupCategory::custom, {root}), rule("custom.2", CleanupCategory::custom, {root})});
  EXPECT_EQ(owner_id(custom, deeper + "\\f"), "custom.2");
  ASSERT_EQ(custom.task_roots.size(), 1u);
  // Without matchers as well: a custom rule first, and of two custom rules the greater id.
  EXPECT_EQ(scan_plan_entry_owner_for_path(custom, custom.task_roots[0], deeper + "\\d")->rule_index, 2u);

  auto nested = build({rule("app.outer", CleanupCategory::application, {"C:\\X"}),
                       rule("app.inner", CleanupCategory::application, {"C:\\X\\Y"}, extensions({"tmp"}))});
  ASSERT_EQ(nested.task_roots.size(), 1u);
  EXPECT_EQ(nested.task_roots[0].activations.size(), 2u);
  EXPECT_EQ(owner_id(nested, "C:\\X\\Y\\f.tmp"), "app.inner");
  EXPECT_EQ(owner_id(nested, "C:\\x\\y\\f.bin"), "app.outer");
}

TEST(ScanPlanTest, VolumesTaskRootsAndWalkLimits) {
  auto keyed = build(
      {rule("a", CleanupCategory::system, {"C:\\Mount\\cache"}), rule("b", CleanupCategory::system, {"C:\\Data"})},
      {"C:\\", "C:\\Mount"});
  ASSERT_EQ(keyed.task_roots.size(), 2u);
  EXPECT_EQ(keyed.task_roots[0].volume, "C:\\Mount");
  EXPECT_EQ(keyed.task_roots[1].volume, "C:\\");
  auto unkeyed = build(
      {rule("a", CleanupCategory::system, {"C:\\Mount\\cache"}), rule("b", CleanupCategory::system, {"C:\\Data"})});
  EXPECT_EQ(unkeyed.task_roots[0].volume, "C:\\");
  EXPECT_NE(keyed.digest, unkeyed.digest);

  auto limited = build({rule("a", CleanupCategory::system, {"C:\\R"}, {K::max_depth, {}, 1, {}}),
                        rule("b", CleanupCategory::application, {"C:\\R\\x\\y"})});
  const auto& task = limited.task_roots.at(0);
  EXPECT_TRUE(scan_plan_should_descend(limited, task, "C:\\R"));
  EXPECT_TRUE(scan_plan_should_descend(limited, task, "C:\\R\\x"));  // leads to another rule's root
  EXPECT_FALSE(scan_plan_should_descend(limited, task, "C:\\R\\z"));

  EXPECT_EQ(cleanup_source_path_for_entry(PathDialect::windows, "C:\\R", "C:\\R"), "C:\\R");
  EXPECT_EQ(cleanup_source_path_for_entry(PathDialect::windows, "C:\\R", "C:\\R\\a"), "C:\\R");
  EXPECT_EQ(cleanup_source_path_for_entry(PathDialect::windows, "C:\\R", "C:\\R\\a\\b\\c"), "C:\\R\\a");
  EXPECT_EQ(cleanup_source_path_for_entry(PathDialect::windows, "C:\\R", "C:\\S\\a"), "C:\\R");
  EXPECT_EQ(cleanup_source_path_for_entry(PathDialect::host, "/r", "/r/a/b"), "/r/a");
}

TEST(ScanPlanTest, EmptyDirectoryOwnershipAndRuleBoundaries) {
  auto outer = rule("custom.outer", CleanupCategory::custom, {"C:\\R"});
  outer.remove_empty_directories = true;
  auto plan = build({outer, rule("app.inner", CleanupCategory::application, {"C:\\R\\In"}),
                     rule("app.twice", CleanupCategory::application, {"C:\\T", "C:\\T\\Sub"}, extensions({"x"}))});
  const auto& task = plan.task_roots.at(0);
  EXPECT_EQ(scan_plan_owner_rule_index(plan, task, "C:\\R"), std::nullopt);  // a root never owns itself
  EXPECT_EQ(scan_plan_owner_rule_index(plan, task, "C:\\R\\d"), 0u);
  EXPECT_EQ(scan_plan_owner_rule_index(plan, task, "C:\\R\\In\\d"), std::nullopt);
  EXPECT_TRUE(scan_plan_path_owned_by_rule(plan, 0, "C:\\R\\d"));
  EXPECT_FALSE(path_owned_by_rule_boundary(plan.dialect, plan.task_roots, 0, "C:\\R"));
  EXPECT_TRUE(path_owned_by_rule_boundary(plan.dialect, plan.task_roots, 2, "C:\\T"));
}

void text(std::string& stream, std::string_view s) {
  for (int i = 0; i < 8; ++i) stream += static_cast<char>((s.size() >> (8 * i)) & 0xFF);
  stream += s;
}

TEST(ScanPlanTest, DigestFramesEveryRecord) {
  std::string stream;
  text(stream, "quillmere-scan-plan-v3");
  EXPECT_EQ(build({}).digest, shared::hash::to_hex(shared::hash::blake3(stream)));

  auto one = rule("system.crash-dumps", CleanupCategory::system, {"C:\\Users\\U\\AppData\\Local\\CrashDumps"});
  one.rule_version = 2;
  text(stream, "compiled-rule");
  text(stream, "system.crash-dumps");
  stream += std::string("\x02\x00\x00\x00", 4);
  text(stream, "windows");
  text(stream, "system");
  text(stream, "delete-matching-contents");
  stream += std::string("\x00\x00", 2);
  text(stream, "all");
  stream += std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8);
  text(stream, "c:\\users\\u\\appdata\\local\\crashdumps");
  text(stream, "requires-io");
  text(stream, "root-task");
  text(stream, "c:\\");
  text(stream, "c:\\users\\u\\appdata\\local\\crashdumps");
  text(stream, "rule-activation");
  text(stream, "system.crash-dumps");
  text(stream, "c:\\users\\u\\appdata\\local\\crashdumps");
  const auto plan = build({one});
  EXPECT_EQ(plan.digest, shared::hash::to_hex(shared::hash::blake3(stream)));
  EXPECT_EQ(plan.digest, "61e9b8ca3a2e10ea831534d96e1effe695b0aff847b4eba9c042dd2027fd4449");

  // Fields outside the digest leave it alone; the case of a root does not change its normalized form.
  auto same = one;
  same.risk = SourceRisk::safe;
  same.default_selected = true;
  same.roots = {"c:\\users\\u\\appdata\\local\\CRASHDUMPS"};
  EXPECT_EQ(build({same}).digest, plan.digest);
}

}  // namespace
}  // namespace quillmere::core::cleanup::rules
