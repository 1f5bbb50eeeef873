#include "core/applications/uninstall/uninstall_plan.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "base/json/codec.h"
#include "core/applications/uninstall/uninstall_preflight.h"
#include "core/applications/uninstall/version_comparison.h"
#include "core/shared/hash/blake3_hasher.h"

namespace quillmere::core::applications::uninstall {
namespace {

using PlanKind = ApplicationUninstallComponentKind;
using PlanReason = ApplicationUninstallFailureReason;
using PlanStatus = ApplicationActionStatus;

const std::string kPlanFingerprintA(64, 'a');
const std::string kPlanFingerprintB(64, 'b');

InspectedComponent plan_component(std::string id, PlanKind kind, std::uint64_t bytes,
                                  std::string fingerprint = kPlanFingerprintA) {
  return {std::move(id), kind, bytes, bytes / 10, std::move(fingerprint)};
}

NativeComponentInspection plan_inspection(std::string application_id = "application-1") {
  NativeComponentInspection i;
  i.capability = ApplicationUninstallCapability::ready;
  i.application_id = std::move(application_id);
  i.catalog_revision = "revision-1";
  i.display_name = "Editor";
  i.components = {plan_component("component-native", PlanKind::nativeInstaller, 1000),
                  plan_component("component-cache", PlanKind::cache, 200, kPlanFingerprintB),
                  plan_component("component-logs", PlanKind::logs, 30)};
  return i;
}

ApplicationUninstallPlan plan_from_selection(const NativeComponentInspection& i, std::vector<std::string> ids,
                                             std::uint64_t created = 1'700'000'000'000) {
  auto plan = build_uninstall_plan_from_inspection(i, ids, created);
  EXPECT_TRUE(plan.has_value()) << plan.error();
  return *plan;
}

std::string plan_le64(std::uint64_t value) {
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  return bytes;
}
std::string plan_text(std::string_view value) { return plan_le64(value.size()) + std::string(value); }

TEST(UninstallPlanTest, DigestIsBlake3OverTheLengthPrefixedLittleEndianFieldsInComponentOrder) {
  const std::string upper(64, 'F');
  std::vector<ApplicationUninstallPlanItem> items{{"component-b", PlanKind::cache, 5, 1, upper},
                                                  {"component-a", PlanKind::applicationBinary, 7, 2, kPlanFingerprintA}};
  const std::string expected = shared::hash::to_hex(
      shared::hash::blake3("quillmere-application-uninstall-plan-v1" + plan_le64(42) + plan_text("app") +
                           plan_text("rev") + plan_text("component-a") + plan_text("applicationBinary") + plan_le64(7) +
                           plan_le64(2) + plan_text(kPlanFingerprintA) + plan_text("component-b") + plan_text("cache") +
                           plan_le64(5) + plan_le64(1) + plan_text(upper) + plan_le64(12)));
  EXPECT_EQ(application_uninstall_plan_digest(42, "app", "rev", items, 12), expected);

  const auto plan = new_application_uninstall_plan("app", "rev", items, 42).value();
  EXPECT_EQ(plan.plan_hash, expected);
  EXPECT_EQ(plan.plan_id, "application-uninstall-plan-" + expected.substr(0, 16));
  EXPECT_EQ(plan.plan_id.size(), 43U);
  EXPECT_EQ(plan.items.front().component_id, "component-a");
  EXPECT_EQ(plan.items.back().expected_snapshot_fingerprint, upper);
  EXPECT_EQ(plan.expected_bytes, 12U);

  const std::string batch_expected = shared::hash::to_hex(
      shared::hash::blake3("quillmere-application-uninstall-batch-plan-v1" + plan_le64(43) + plan_text("rev") +
                           plan_text("app") + plan_text(plan.plan_hash) + plan_le64(12)));
  const auto batch = new_application_uninstall_batch_plan("rev", {plan}, 43).value();
  EXPECT_EQ(batch.batch_hash, batch_expected);
  EXPECT_EQ(batch.batch_id, "application-uninstall-batch-" + batch_expected.substr(0, 16));
  EXPECT_TRUE(verify_application_uninstall_batch_plan(batch).has_value());
}

TEST(UninstallPlanTest, BuildingRefusesSelectionsByTheirRules) {
  auto not_ready = plan_inspection();
  not_ready.capability = ApplicationUninstallCapability::applicationRunning;
  auto old_schema = plan_inspection();
  old_schema.schema_version = 2;
  auto many = plan_inspection();
  std::vector<std::string> thirty_three;
  for (int i = 0; i < 33; ++i) {
    thirty_three.push_back("component-" + std::to_string(100 + i));
    many.components.push_back(plan_component(thirty_three.back(), i == 0 ? PlanKind::applicationBinary : PlanKind::cache, 1));
  }
  const std::vector<std::string> thirty_two(thirty_three.begin(), thirty_three.end() - 1);

  struct Case {
    const NativeComponentInspection& from;
    std::vector<std::string> ids;
    std::string message;
  };
  const auto base = plan_inspection();
  const std::vector<Case> cases{
      {old_schema, {"component-native"}, "unsupported application uninstall inspection schema version: 2"},
      {not_ready, {"component-native"}, "application is not ready for uninstall planning"},
      {base, {}, "application uninstall plan contains no components"},
      {many, thirty_three, "application uninstall plan contains too many components"},
      {base, {"component-native", "component-native"}, "application uninstall plan contains duplicate components"},
      {base, {"component-native", "component-gone"}, "application uninstall component is unavailable: component-gone"},
      {base, {"component-cache"}, "application uninstall plan must contain exactly one primary component"},
  };
  for (const auto& c : cases) {
    const auto plan = build_uninstall_plan_from_inspection(c.from, c.ids, 1);
    ASSERT_FALSE(plan.has_value()) << c.message;
    EXPECT_EQ(plan.error(), c.message);
  }
  EXPECT_EQ(build_uninstall_plan_from_inspection(many, thirty_two, 1).value().items.size(), 32U);
}

TEST(UninstallPlanTest, ItemAndIdentityRulesHoldAtTheirBounds) {
  const auto item = [](std::string id, std::string fingerprint, PlanKind kind = PlanKind::nativeInstaller) {
    return ApplicationUninstallPlanItem{std::move(id), kind, 1, 1, std::move(fingerprint)};
  };
  const std::string evidence = "application uninstall plan contains incomplete component evidence";
  struct Case {
    std::vector<ApplicationUninstallPlanItem> items;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases{
      {{item("component-", kPlanFingerprintA)}, ""},
      {{item("component", kPlanFingerprintA)}, evidence},
      {{item("component-" + std::string(118, 'x'), kPlanFingerprintA)}, ""},
      {{item("component-" + std::string(119, 'x'), kPlanFingerprintA)}, evidence},
      {{item("component-1", std::string(64, 'E'))}, ""},
      {{item("component-1", std::string(63, 'e'))}, evidence},
      {{item("component-1", std::string(64, 'g'))}, evidence},
      {{item("component-1", kPlanFingerprintA, PlanKind::applicationBinary), item("component-2", kPlanFingerprintA)},
       "application uninstall plan must contain exactly one primary component"},
  };
  for (const auto& c : cases) {
    const auto valid = validate_uninstall_plan_items(c.items);
    EXPECT_EQ(valid.has_value() ? std::string() : valid.error(), c.message) << c.items.front().component_id;
  }

  const std::vector items{item("component-1", kPlanFingerprintA)};
  EXPECT_TRUE(new_application_uninstall_plan(std::string(128, 'a'), "rev", items, 1).has_value());
  EXPECT_EQ(new_application_uninstall_plan(std::string(129, 'a'), "rev", items, 1).error(),
            "application uninstall plan application identifier is invalid");
  EXPECT_EQ(new_application_uninstall_plan(" app ", "rev", items, 1).value().application_id, " app ");
  EXPECT_EQ(new_application_uninstall_plan("app", " \t", items, 1).error(),
            "application uninstall plan catalog revision is invalid");
  EXPECT_EQ(new_application_uninstall_plan("app", std::string(513, 'r'), items, 1).error(),
            "application uninstall plan catalog revision is invalid");
}

TEST(UninstallPlanTest, AnyChangeWithoutResealingFailsVerificationButReorderingDoesNot) {
  const auto plan = plan_from_selection(plan_inspection(), {"component-native", "component-cache", "component-logs"});
  ASSERT_TRUE(verify_application_uninstall_plan(plan).has_value());
  const auto other = plan_from_selection(plan_inspection("application-2"), {"component-native"});

  const std::string integrity = "application uninstall plan integrity validation failed";
  struct Case {
    std::string name;
    std::function<void(ApplicationUninstallPlan&)> change;
    std::string message;  // empty: still verifies
  };
  const std::vector<Case> cases{
      {"reordered", [](auto& p) { std::swap(p.items.front(), p.items.back()); }, ""},
      {"expected bytes", [](auto& p) { ++p.expected_bytes; }, integrity},
      {"created at", [](auto& p) { ++p.created_at_ms; }, integrity},
      {"revision", [](auto& p) { p.catalog_revision = "revision-2"; }, integrity},
      {"item bytes and total",
       [](auto& p) {
         ++p.items[0].expected_bytes;
         ++p.expected_bytes;
       },
       integrity},
      {"file count", [](auto& p) { ++p.items[1].expected_file_count; }, integrity},
      {"fingerprint case", [](auto& p) { p.items[0].expected_snapshot_fingerprint = std::string(64, 'A'); }, integrity},
      {"plan id of another plan", [&](auto& p) { p.plan_id = other.plan_id; }, integrity},
      {"upper-case hash",
       [](auto& p) {
         for (char& c : p.plan_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       integrity},
      {"schema", [](auto& p) { p.schema_version = 1; }, "unsupported application uninstall plan schema version: 1"},
      {"identity", [](auto& p) { p.application_id = " "; }, "application uninstall plan identity is incomplete"},
  };
  for (const auto& c : cases) {
    auto changed = plan;
    c.change(changed);
    const auto verified = verify_application_uninstall_plan(changed);
    EXPECT_EQ(verified.has_value() ? std::string() : verified.error(), c.message) << c.name;
  }
}

TEST(UninstallPlanTest, BatchesHoldUpTo128DistinctApplicationsOfOneRevision) {
  std::vector<ApplicationUninstallPlan> plans;
  for (int i = 0; i < 129; ++i)
    plans.push_back(
        plan_from_selection(plan_inspection("application-" + std::to_string(1000 - i)), {"component-native"}));
  std::vector<ApplicationUninstallPlan> first128(plans.begin(), plans.end() - 1);
  const auto batch = new_application_uninstall_batch_plan("revision-1", first128, 5).value();
  EXPECT_EQ(batch.plans.size(), 128U);
  EXPECT_EQ(batch.plans.front().application_id, "application-1000");
  EXPECT_EQ(batch.plans.back().application_id, "application-999");
  EXPECT_EQ(batch.expected_bytes, 128U * 1000U);
  EXPECT_EQ(new_application_uninstall_batch_plan("revision-1", plans, 5).error(),
            "application uninstall batch contains too many applications");
  EXPECT_EQ(new_application_uninstall_batch_plan("revision-1", {}, 5).error(),
            "application uninstall batch contains no applications");
  auto twice = plan_from_selection(plan_inspection("application-1000"), {"component-native", "component-logs"});
  EXPECT_EQ(new_application_uninstall_batch_plan("revision-1", {plans[0], twice}, 5).error(),
            "application uninstall batch contains duplicate applications");
  EXPECT_EQ(new_application_uninstall_batch_plan("Revision-1", {plans[0]}, 5).error(),
            "application uninstall batch contains inconsistent catalog revisions");

  const std::string integrity = "application uninstall batch plan integrity validation failed";
  struct Case {
    std::string name;
    std::function<void(ApplicationUninstallBatchPlan&)> change;
    std::string message;
  };
  const std::vector<Case> cases{
      {"reordered", [](auto& b) { std::swap(b.plans.front(), b.plans.back()); }, ""},
      {"expected bytes", [](auto& b) { ++b.expected_bytes; }, integrity},
      {"created at", [](auto& b) { --b.created_at_ms; }, integrity},
      {"batch id", [](auto& b) { b.batch_id.back() = b.batch_id.back() == '0' ? '1' : '0'; }, integrity},
      {"revision", [](auto& b) { b.catalog_revision = "revision-2"; },
       "application uninstall batch contains inconsistent catalog revisions"},
      {"revision everywhere",
       [](auto& b) {
         b.catalog_revision = "revision-2";
         for (auto& p : b.plans) p.catalog_revision = "revision-2";
       },
       "application uninstall plan integrity validation failed"},
      {"a plan's item", [](auto& b) { ++b.plans[3].items[0].expected_file_count; },
       "application uninstall plan integrity validation failed"},
      {"schema", [](auto& b) { b.schema_version = 2; },
       "unsupported application uninstall batch plan schema version: 2"},
  };
  for (const auto& c : cases) {
    auto changed = batch;
    c.change(changed);
    const auto verified = verify_application_uninstall_batch_plan(changed);
    EXPECT_EQ(verified.has_value() ? std::string() : verified.error(), c.message) << c.name;
  }
}

TEST(UninstallPlanTest, PlansComeBackFromThePageWithExactlyTheirKeys) {
  const auto batch =
      new_application_uninstall_batch_plan(
          "revision-1", {plan_from_selection(plan_inspection(), {"component-native", "component-cache"})}, 5)
          .value();
  const std::string written = base::json::write_json(batch).value();
  EXPECT_EQ(base::json::read_json<ApplicationUninstallBatchPlan>(written).value(), batch);
  for (const std::string_view key : {"\"expectedSnapshotFingerprint\":", "\"planHash\":", "\"batchHash\":"}) {
    std::string extra = written;
    extra.insert(extra.find(key), "\"extra\":1,");
    EXPECT_FALSE(base::json::read_json<ApplicationUninstallBatchPlan>(extra).has_value()) << key;
  }
  std::string missing = written;
  missing.replace(missing.find("\"expectedFileCount\":"), std::string_view("\"expectedFileCount\":").size(),
                  "\"expectedFileCounts\":");
  EXPECT_FALSE(base::json::read_json<ApplicationUninstallBatchPlan>(missing).has_value());
}

TEST(UninstallPreflightTest, EachPlannedComponentIsConfirmedOrRefusedWithItsReason) {
  const auto planned = plan_inspection();
  const auto plan = plan_from_selection(planned, {"component-native", "component-cache", "component-logs"});
  auto fresh = planned;
  fresh.components[0].snapshot_fingerprint = std::string(64, 'A');  // only the case differs
  fresh.components.erase(fresh.components.begin() + 2);             // logs gone
  fresh.components.push_back(plan_component("component-new", PlanKind::webData, 9));

  const auto result = preflight_application_uninstall_plan(plan, fresh);
  ASSERT_EQ(result.actions.size(), 3U);
  // Items are in component order: cache, logs, native.
  EXPECT_EQ(result.actions[0],
            (ApplicationUninstallActionResult{"component-cache", PlanKind::cache, PlanStatus::previewed, {}, 200, 0, {}}));
  EXPECT_EQ(result.actions[1].reason, PlanReason::componentUnavailable);
  EXPECT_EQ(result.actions[2].reason, PlanReason::componentChanged);
  EXPECT_EQ(result.previewed_item_count, 1U);
  EXPECT_EQ(result.failed_item_count, 2U);
  EXPECT_EQ(result.previewed_bytes, 200U);
  EXPECT_EQ(result.expected_bytes, 1230U);
  EXPECT_EQ(result.application_name, "Editor");
  EXPECT_TRUE(result.dry_run);

  auto one_byte = planned;
  ++one_byte.components[1].expected_bytes;
  EXPECT_EQ(preflight_application_uninstall_plan(plan, one_byte).actions[0].reason, PlanReason::componentChanged);

  const auto cancelled = cancelled_uninstall_plan_result(plan, "Editor", std::nullopt);
  EXPECT_FALSE(cancelled.dry_run);
  EXPECT_EQ(cancelled.failed_item_count, 0U);
  EXPECT_EQ(cancelled.actions[1].status, PlanStatus::cancelled);
  EXPECT_EQ(cancelled.actions[1].reason, std::nullopt);
  const auto failed = failed_uninstall_plan_result(plan, std::nullopt, PlanReason::catalogChanged);
  EXPECT_TRUE(failed.dry_run);
  EXPECT_EQ(failed.failed_item_count, 3U);
  EXPECT_EQ(failed.actions[2].reason, PlanReason::catalogChanged);

  const auto second = plan_from_selection(plan_inspection("application-2"), {"component-native"});
  std::map<std::string, NativeComponentInspection, std::less<>> inspections{{"application-1", planned}};
  const std::vector both{second, plan};
  EXPECT_EQ(inspections_for_batch_plans(both, inspections).error(), "application uninstall inspection is unavailable");
  inspections.emplace("application-2", plan_inspection("application-2"));
  EXPECT_EQ(inspections_for_batch_plans(both, inspections).value()[0].application_id, "application-2");
}

TEST(VersionComparisonTest, NumbersAreComparedPlaceByPlace) {
  struct Case {
    std::string_view version;
    std::string_view bound;
    std::strong_ordering order;
  };
  const std::vector<Case> cases{
      {"1.2", "1.2.0", std::strong_ordering::equal},
      {"1.2.0.1", "1.2", std::strong_ordering::greater},
      {"1.2", "1.2.0.1", std::strong_ordering::less},
      {"10.0.19041", "10.0.2", std::strong_ordering::greater},
      {"1.02", "1.2", std::strong_ordering::equal},
      {"1..2", "1.2", std::strong_ordering::equal},
      {"v1.5", "1.5", std::strong_ordering::equal},
      {".1.5.", "1.5", std::strong_ordering::equal},
      {"2.0-beta3", "2.0.1", std::strong_ordering::greater},
      {"18446744073709551615", "18446744073709551614", std::strong_ordering::greater},
      {"1.18446744073709551616.3", "1.3", std::strong_ordering::equal},
      {"", "0", std::strong_ordering::equal},
      {"beta", "\xEF\xBC\x91.\xEF\xBC\x92", std::strong_ordering::equal},  // full-width digits separate
      {"1\xC2\xA0"
       "2",
       "1.2", std::strong_ordering::equal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_version_texts(c.version, c.bound), c.order) << c.version << " vs " << c.bound;
  }
}

}  // namespace
}  // namespace quillmere::core::applications::uninstall
