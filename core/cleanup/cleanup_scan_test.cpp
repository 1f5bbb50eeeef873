#include "core/cleanup/cleanup_scan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "core/cleanup/cleanup_execution.h"
#include "core/cleanup/cleanup_test_support.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::cleanup {
namespace {

namespace fs = std::filesystem;
using testing::FixtureServices;
using testing::write_file;

rules::CustomCleanupRule scan_custom_rule(std::string id, std::vector<std::string> roots) {
  rules::CustomCleanupRule rule;
  rule.schema_version = 1;
  rule.id = std::move(id);
  rule.name = "Temp";
  rule.roots = std::move(roots);
  rule.name_patterns = {"*.tmp"};
  rule.recursive = true;
  return rule;
}

// A cleaner standing in for those other features register: fixed bytes, and a
// record of what its execution was handed.
class FixtureCleaner final : public SpecialCleaner {
 public:
  explicit FixtureCleaner(std::string id, bool throws = false) : id_(std::move(id)), throws_(throws) {}
  std::string id() const override { return id_; }
  CleanupActionKind action_kind() const override { return CleanupActionKind::command; }
  bool accepts_source_selection() const override { return false; }
  CleanupRuleScanResult preview(const CleanerPreviewContext&) const override {
    if (throws_) throw std::runtime_error("preview failed");
    CleanupRuleScanResult record = limited_cleaner_record(id_, CleanupCategory::development);
    record.bytes = 700;
    record.status = ScanItemStatus::found;
    record.selectable = true;
    return record;
  }
  CleanupActionResult execute(const CleanerExecutionContext& context) const override {
    ++executions;
    return {id_,
            CleanupActionKind::command,
            context.dry_run ? CleanupActionStatus::previewed : CleanupActionStatus::completed,
            std::nullopt,
            700,
            context.dry_run ? 0U : 700U,
            1,
            0,
            {}};
  }
  mutable int executions = 0;

 private:
  std::string id_;
  bool throws_;
};

struct ScanFixture : ::testing::Test {
  test_support::TempFolder folder{"quillmere-cleanup-scanrun"};
  test_support::TempFolder runtime{"quillmere-cleanup-scanruntime"};
  FixtureServices fixture{runtime.path()};
};

TEST_F(ScanFixture, CustomScanMeasuresRulesPublishesASessionThatTheCleanupResolves) {
  const auto temp = folder.path() / "temp";
  write_file(temp / "a.tmp", 40);
  write_file(temp / "inner" / "b.tmp", 60);
  write_file(temp / "keep.txt", 5);
  const std::vector<rules::CustomCleanupRule> custom{
      scan_custom_rule("temp", {temp.native(), (folder.path() / "missing").native()})};
  auto scan =
      scan_cleanup_candidates(CleanupScanScope{CustomScanScope{custom, false, std::nullopt}}, {}, {}, fixture.services);
  ASSERT_TRUE(scan) << scan.error().diagnostic;
  ASSERT_EQ(scan->rules.size(), 1U);
  const auto& item = scan->rules[0];
  EXPECT_EQ(item.rule_id, "custom.temp");
  EXPECT_EQ(item.bytes, 100U);
  EXPECT_EQ(item.status, ScanItemStatus::found);
  EXPECT_EQ(item.group, CleanupRuleGroup::custom);
  ASSERT_EQ(item.sources.size(), 2U);
  EXPECT_EQ(item.sources[0].path, (temp / "inner").native());
  EXPECT_EQ(scan->missing_custom_root_count, 1U);
  ASSERT_TRUE(scan->custom_scan_id.has_value());

  CleanupExecutionServices services;
  services.cleanup = fixture.services;
  services.merge_history = [](history::OperationRecord) { return std::expected<void, shared::error::CoreError>(); };
  const CleanupRequest request{{"custom.temp"}, false, {}, {}, {}};
  auto changed = custom;
  changed[0].name_patterns = {"*.log"};
  auto refused = execute_cleanup(request, CleanupScanScope{CustomScanScope{changed, false, scan->custom_scan_id}}, {},
                                 "deep", {}, services);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic, "the custom cleanup rules no longer match the scan result");
  EXPECT_TRUE(fs::exists(temp / "a.tmp"));

  auto done = execute_cleanup(request, CleanupScanScope{CustomScanScope{custom, false, scan->custom_scan_id}}, {},
                              "deep", {}, services);
  ASSERT_TRUE(done) << done.error().diagnostic;
  EXPECT_EQ(done->released_bytes, 100U);
  EXPECT_FALSE(fs::exists(temp / "inner" / "b.tmp"));
  EXPECT_TRUE(fs::exists(temp / "keep.txt"));
}

TEST_F(ScanFixture, CleanersArePreviewedBesideTheRulesAndAFailingOneIsLimited) {
  fixture.registry.add(std::make_shared<FixtureCleaner>("special.fixture"));
  fixture.registry.add(std::make_shared<FixtureCleaner>("special.broken", true));
  const auto temp = folder.path() / "temp";
  write_file(temp / "a.tmp", 40);
  const std::vector<rules::CustomCleanupRule> custom{scan_custom_rule("temp", {temp.native()})};
  test_support::LogCapture log;
  auto scan =
      scan_cleanup_candidates(CleanupScanScope{CustomScanScope{custom, true, std::nullopt}}, {}, {}, fixture.services);
  ASSERT_TRUE(scan) << scan.error().diagnostic;
  const auto& items = scan->rules;
  ASSERT_GE(items.size(), 3U);
  EXPECT_EQ(items[items.size() - 2].rule_id, "special.fixture");
  EXPECT_EQ(items[items.size() - 2].bytes, 700U);
  EXPECT_EQ(items.back().rule_id, "special.broken");
  EXPECT_EQ(items.back().status, ScanItemStatus::limited);
  EXPECT_GE(scan->warning_count, 1U);
  EXPECT_GE(scan->reclaimable_bytes, 740U);
}

TEST_F(ScanFixture, CleanerExecutionRefusesSelectionsAndUnknownIdsAndRunsTheRest) {
  auto cleaner = std::make_shared<FixtureCleaner>("special.fixture");
  fixture.registry.add(cleaner);
  CleanupExecutionServices services;
  services.cleanup = fixture.services;
  services.merge_history = [](history::OperationRecord) { return std::expected<void, shared::error::CoreError>(); };
  auto unknown = execute_cleanup({{"special.nothing"}, false, {}, {}, {}}, std::nullopt, {}, "deep", {}, services);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().diagnostic, "the cleanup plan contains an unknown rule");

  auto narrowed = execute_cleanup(
      {{"special.fixture"}, false, {}, {{"special.fixture", CleanupSourceSelectionMode::include, {"/x"}}}, {}},
      std::nullopt, {}, "deep", {}, services);
  ASSERT_TRUE(narrowed) << narrowed.error().diagnostic;
  EXPECT_EQ(narrowed->actions[0].status, CleanupActionStatus::failed);
  EXPECT_EQ(narrowed->actions[0].reason_code, CleanupReasonCode::preflightFailed);
  EXPECT_EQ(cleaner->executions, 0);

  auto ran = execute_cleanup({{"special.fixture"}, false, {}, {}, {}}, std::nullopt, {}, "deep", {}, services);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->released_bytes, 700U);
  EXPECT_EQ(cleaner->executions, 1);
}

}  // namespace
}  // namespace quillmere::core::cleanup
