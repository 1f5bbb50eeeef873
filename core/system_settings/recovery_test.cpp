#include "core/system_settings/recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/shared/storage_paths/storage_paths_for_tests.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::system_settings {
namespace {

namespace fs = std::filesystem;
namespace el = platform::elevation;
namespace sp = shared::storage_paths;

PlatformSystemSettingValue integer(std::int64_t v) { return el::SettingInteger{v}; }
PlatformSystemSettingValue missing() { return el::SettingMissing{}; }

class RecoveryRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = storage_.data_directory().value();
    fs::create_directories(data_);
  }

  void write_record(const std::string& text) { std::ofstream(data_ / kRecoveryFileName, std::ios::binary) << text; }
  static std::string document_with(const std::string& items, int schema = 2) {
    return R"({"schemaVersion":)" + std::to_string(schema) + R"(,"recoveryId":"p","createdAtMs":1,"items":[)" + items +
           "]}";
  }
  static std::string item(const std::string& id, const std::string& original = R"({"type":"missing"})") {
    return R"({"settingId":")" + id + R"(","originalValue":)" + original +
           R"(,"optimizedValue":{"type":"integer","value":1}})";
  }

  test_support::TempFolder folder_;
  sp::StoragePaths storage_ = sp::storage_paths_below(folder_.path());
  fs::path data_;
  platform::host::testing::ClockForTests clock_;
};

TEST_F(RecoveryRecord, IsWrittenIndentedWithoutAFinalLineBreak) {
  const RecoveryDocument document{
      2,
      "system-settings-plan-1",
      5,
      {{"windows.a", missing(), el::SettingSnapshot{el::SnapshotIntegerMap{{{"b", 1}, {"a", std::nullopt}}}}}}};
  EXPECT_EQ(*write_recovery_document(document),
            "{\n"
            "  \"schemaVersion\": 2,\n"
            "  \"recoveryId\": \"system-settings-plan-1\",\n"
            "  \"createdAtMs\": 5,\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"settingId\": \"windows.a\",\n"
            "      \"originalValue\": {\n"
            "        \"type\": \"missing\"\n"
            "      },\n"
            "      \"optimizedValue\": {\n"
            "        \"type\": \"snapshot\",\n"
            "        \"value\": {\n"
            "          \"type\": \"integerMap\",\n"
            "          \"value\": {\n"
            "            \"a\": null,\n"
            "            \"b\": 1\n"
            "          }\n"
            "        }\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(*write_recovery_document({2, "p", 0, {}}),
            "{\n  \"schemaVersion\": 2,\n  \"recoveryId\": \"p\",\n  \"createdAtMs\": 0,\n  \"items\": []\n}");
}

TEST_F(RecoveryRecord, AnUnusableRecordIsMovedAsideAndCountsAsAbsent) {
  const std::string kText1025(1025, 'x');
  struct Case {
    std::string name;
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"unparsable", "{", "invalid_format"},
      {"foreign root member", R"({"schemaVersion":2,"recoveryId":"p","createdAtMs":1,"items":[],"x":1})",
       "invalid_format"},
      {"schema 3", document_with("", 3), "unsupported_schema"},
      {"schema 0", document_with("", 0), "unsupported_schema"},
      {"duplicate id", document_with(item("windows.a") + "," + item("windows.a")), "unsupported_schema"},
      {"id without prefix", document_with(item("linux.a")), "unsupported_schema"},
      {"bare windows", document_with(item("windows")), "unsupported_schema"},
      {"long text", document_with(item("windows.a", R"({"type":"text","value":")" + kText1025 + R"("})")),
       "unsupported_schema"},
      {"negative map entry",
       document_with(item("windows.a", R"({"type":"snapshot","value":{"type":"integerMap","value":{"k":-1}}})")),
       "unsupported_schema"},
      {"large map entry",
       document_with(
           item("windows.a", R"({"type":"snapshot","value":{"type":"integerMap","value":{"k":4294967296}}})")),
       "unsupported_schema"},
      {"oversized", std::string(kRecoveryFileLimit + 1, ' '), "oversized"},
  };
  for (const auto& c : cases) {
    write_record(c.text);
    test_support::LogCapture log;
    auto loaded = load_system_settings_recovery(storage_);
    ASSERT_TRUE(loaded) << c.name;
    EXPECT_FALSE(*loaded) << c.name;
    EXPECT_FALSE(fs::exists(data_ / kRecoveryFileName)) << c.name;
    EXPECT_TRUE(fs::exists(data_ / kRecoveryQuarantineName)) << c.name;
    EXPECT_NE(log.text().find("system_settings_recovery_quarantined reason=" + c.reason), std::string::npos) << c.name;
  }
  // What passes at the limits.
  const std::vector<std::string> valid = {
      document_with("", 1),
      document_with(item("macos.")),
      document_with(item("windows.a", R"({"type":"text","value":")" + std::string(1024, 'x') + R"("})")),
      document_with(
          item("windows.a", R"({"type":"snapshot","value":{"type":"integerMap","value":{"k":4294967295,"n":null}}})")),
      document_with(item("windows.a", R"({"value":null,"type":"missing","extra":[1]})")),
  };
  for (const auto& text : valid) {
    write_record(text);
    auto loaded = load_system_settings_recovery(storage_);
    ASSERT_TRUE(loaded && *loaded) << text.substr(0, 120);
  }
  // A record of exactly the size limit is read (and parsed: it is blanks around a document).
  std::string padded = document_with("");
  padded.append(kRecoveryFileLimit - padded.size(), ' ');
  write_record(padded);
  EXPECT_TRUE(*load_system_settings_recovery(storage_));
}

TEST_F(RecoveryRecord, ARecordThatCannotBeLookedAtStopsTheCallerInsteadOfCountingAsAbsent) {
  // The data folder is a file: the record's state cannot be established.
  fs::remove_all(data_);
  std::ofstream(data_) << "not a folder";
  auto loaded = load_system_settings_recovery(storage_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code, shared::error::CoreErrorCode::Persistence);
  EXPECT_TRUE(loaded.error().diagnostic.starts_with("failed to inspect recovery record: "))
      << loaded.error().diagnostic;
}

TEST_F(RecoveryRecord, SavesWithinItsItemLimitOnly) {
  std::vector<RecoveryItem> items;
  for (int i = 0; i < 1025; ++i) items.push_back({"windows.s" + std::to_string(i), missing(), integer(i)});
  test_support::LogCapture log;
  auto refused = save_system_settings_recovery(storage_, "p", items, "7", clock_.clock());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic, "system settings recovery record exceeds its item limit");
  EXPECT_FALSE(fs::exists(data_ / kRecoveryFileName));
  items.pop_back();
  ASSERT_TRUE(save_system_settings_recovery(storage_, "p", items, "7", clock_.clock()));
  auto loaded = load_system_settings_recovery(storage_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->items.size(), 1024u);
  // Stamped with the program's wall time, not the machine's.
  EXPECT_EQ((*loaded)->created_at_ms, clock_.clock().unix_ms());
  for (const auto& entry : fs::directory_iterator(data_)) {
    EXPECT_FALSE(entry.path().filename().native().starts_with("system-settings-recovery.json.tmp")) << entry.path();
  }
}

TEST_F(RecoveryRecord, MergeKeepsFirstOriginalsAndReconcileKeepsWhatMayHaveChanged) {
  const RecoveryDocument previous{2, "old", 1, {{"windows.a", integer(1), integer(0)}}};
  const std::vector<RecoveryPlanEntry> entries = {
      {"windows.a", SystemSettingTargetState::optimized, integer(5), integer(9)},
      {"windows.b", SystemSettingTargetState::optimized, integer(2), integer(3)},
      {"windows.c", SystemSettingTargetState::default_, integer(4), missing()},
  };
  const auto merged = merge_system_settings_recovery_items(previous, entries);
  EXPECT_EQ(merged,
            (std::vector<RecoveryItem>{{"windows.a", integer(1), integer(9)}, {"windows.b", integer(2), integer(3)}}));

  using S = SystemSettingChangeStatus;
  struct Case {
    std::string name;
    std::vector<RecoveryEntryResult> results;
    std::set<std::string> uncertain;
    std::vector<RecoveryItem> kept;
  };
  const std::vector<Case> cases = {
      {"both changed", {{"windows.a", true, S::changed}, {"windows.b", true, S::changed}}, {}, merged},
      {"failed, nothing changed",
       {{"windows.a", false, S::failed}, {"windows.b", false, S::failed}},
       {},
       {{"windows.a", integer(1), integer(0)}}},
      {"failed, may have changed",
       {{"windows.a", false, S::failed}, {"windows.b", false, S::failed}},
       {"windows.a", "windows.b"},
       merged},
      {"already in place",
       {{"windows.a", true, S::unchanged}, {"windows.b", true, S::unchanged}},
       {},
       {{"windows.a", integer(1), integer(9)}}},
  };
  for (const auto& c : cases) {
    const bool exists = reconcile_system_settings_recovery(storage_, previous, "plan", merged, entries, c.results,
                                                           c.uncertain, "1", clock_.clock());
    auto loaded = load_system_settings_recovery(storage_);
    ASSERT_TRUE(loaded) << c.name;
    EXPECT_EQ(exists, !c.kept.empty()) << c.name;
    EXPECT_EQ(*loaded ? (*loaded)->items : std::vector<RecoveryItem>{}, c.kept) << c.name;
  }
  // Restoring the last recorded setting removes the file.
  const std::vector<RecoveryPlanEntry> restore = {
      {"windows.a", SystemSettingTargetState::default_, integer(0), integer(1)}};
  const std::vector<RecoveryItem> only_a = {{"windows.a", integer(1), integer(0)}};
  EXPECT_FALSE(reconcile_system_settings_recovery(storage_, previous, "plan", only_a, restore,
                                                  std::vector<RecoveryEntryResult>{{"windows.a", true, S::changed}}, {},
                                                  "1", clock_.clock()));
  EXPECT_FALSE(fs::exists(data_ / kRecoveryFileName));
}

}  // namespace
}  // namespace quillmere::core::system_settings
