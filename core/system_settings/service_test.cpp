#include "core/system_settings/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "core/history/category_record_builders.h"
#include "core/operations/area_services_for_tests.h"
#include "core/shared/storage_paths/storage_paths_for_tests.h"
#include "core/system_settings/recovery.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::system_settings {
namespace {

namespace fs = std::filesystem;
namespace el = platform::elevation;
namespace sp = shared::storage_paths;
namespace win = platform::windows::system_settings;
namespace api = platform::windows::api;
using api::RegistryRoot;
using shared::error::CoreErrorCode;

constexpr std::string_view kAdvanced = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced";
constexpr std::string_view kSysMain = "SYSTEM\\CurrentControlSet\\Services\\SysMain";

class SettingsService : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = area_.data_directory();
    area_.set_now_ms(1'700'000'000'000);
    set_string(RegistryRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber",
               "22631");
    set_dword(RegistryRoot::CurrentUser, kAdvanced, "HideFileExt", 1);
    set_dword(RegistryRoot::LocalMachine, kSysMain, "Start", 2);

    SettingsPlatform platform = test_platform();
    platform.apply = [this](std::span<const PlatformSystemSettingChangeRequest> requests) {
      return apply_in_process(requests);
    };
    settings_ = make_system_settings_state(platform, area_.area());
  }

  SettingsPlatform test_platform() { return default_settings_platform(machine_->api(), {}); }
  // The records the history keeps, oldest first; none while the data folder cannot be read.
  std::vector<history::OperationRecord> history_records() {
    auto records = area_.history().list_records().value_or(std::vector<history::OperationRecord>{});
    return {records.rbegin(), records.rend()};
  }
  // The Windows layer, with the helper's part played in process with the machine's rights.
  std::expected<std::vector<SettingOutcome>, platform::error::PlatformError> apply_in_process(
      std::span<const PlatformSystemSettingChangeRequest> requests) {
    return win::apply_windows_system_settings(
        machine_->api(), requests, [this](std::span<const PlatformSystemSettingChangeRequest> batch) {
          ++helper_batches_;
          machine_->set_elevated(true);
          auto outcomes = win::apply_elevated_system_setting_items(machine_->api(), batch);
          machine_->set_elevated(false);
          return std::expected<std::vector<SettingOutcome>, platform::error::PlatformError>(std::move(outcomes));
        });
  }
  void set_dword(RegistryRoot root, std::string_view key, std::string_view name, std::uint32_t value) {
    auto opened = machine_->system_registry().create_key(root, key, {api::registry_access::kAllAccess});
    ASSERT_TRUE(opened);
    (*opened)->set_value(name, api::RegistryValueType::Dword, api::registry_dword_data(value));
  }
  void set_string(RegistryRoot root, std::string_view key, std::string_view name, std::string_view value) {
    auto opened = machine_->system_registry().create_key(root, key, {api::registry_access::kAllAccess});
    ASSERT_TRUE(opened);
    (*opened)->set_value(name, api::RegistryValueType::String, api::registry_string_data(value));
  }
  std::optional<std::uint32_t> dword(RegistryRoot root, std::string_view key, std::string_view name) {
    auto opened = machine_->system_registry().open_key(root, key, {api::registry_access::kRead});
    if (!opened) return std::nullopt;
    auto value = (*opened)->query_value(name);
    if (!value) return std::nullopt;
    return value->data[0] | (value->data[1] << 8);
  }
  static const SystemSettingItem& item_of(const SystemSettingsCatalog& catalog, std::string_view id) {
    for (const auto& item : catalog.items) {
      if (item.setting_id == id) return item;
    }
    throw std::runtime_error("no item");
  }
  SystemSettingsChangePlan prepare(const std::string& scan_id, std::vector<SystemSettingChangeSelectionItem> items) {
    auto plan = prepare_system_settings_change_plan(*settings_, {scan_id, std::move(items)});
    EXPECT_TRUE(plan) << plan.error().diagnostic;
    return plan.value_or(SystemSettingsChangePlan{});
  }

  test_support::TempFolder folder_;
  operations::testing::AreaServicesForTests area_{folder_.path()};
  api::standin::StandinTestMachine machine_;
  fs::path data_;
  std::shared_ptr<SystemSettingsState> settings_;
  int helper_batches_ = 0;
};

using T = SystemSettingTargetState;

TEST_F(SettingsService, ScanEvaluatesEverySettingAgainstTheCatalog) {
  auto catalog = scan_system_settings_catalog(*settings_);
  ASSERT_TRUE(catalog) << catalog.error().diagnostic;
  EXPECT_EQ(catalog->items.size(), 152u);
  EXPECT_EQ(catalog->summary.item_count, 152u);
  // Absent values compare through the default.
  EXPECT_EQ(item_of(*catalog, "windows.explorer.show-status-bar").status, SystemSettingStatus::optimized);
  EXPECT_EQ(item_of(*catalog, "windows.taskbar.hide-widgets").status, SystemSettingStatus::recommended);
  EXPECT_TRUE(item_of(*catalog, "windows.explorer.show-file-extensions").selected_by_default);
  EXPECT_FALSE(item_of(*catalog, "windows.services.disable-sysmain").selected_by_default);
  EXPECT_TRUE(item_of(*catalog, "windows.services.disable-sysmain").requires_elevation);
  EXPECT_EQ(item_of(*catalog, "windows.taskbar.hide-weather").diagnostic, SystemSettingDiagnostic::unsupported);
  // The per-user policy rows agree with their platform rows.
  EXPECT_EQ(item_of(*catalog, "windows.explorer.confirm-file-delete").status, SystemSettingStatus::recommended);
  std::uint64_t selected = 0;
  for (const auto& item : catalog->items) {
    const bool expected =
        item.status == SystemSettingStatus::recommended && item.selection_kind == SystemSettingSelectionKind::oneClick;
    EXPECT_EQ(item.selected_by_default, expected) << item.setting_id;
    selected += item.selected_by_default ? 1 : 0;
    if (weakens_security(item.setting_id)) {
      EXPECT_FALSE(item.selected_by_default);
    }
  }
  EXPECT_EQ(catalog->summary.selected_count, selected);
  EXPECT_FALSE(catalog->recovery_available);
  area_.set_now_ms(area_.now_ms() + 1);
  auto again = scan_system_settings_catalog(*settings_);
  EXPECT_EQ(again->catalog_revision, catalog->catalog_revision);
  EXPECT_NE(again->scan_id, catalog->scan_id);
  EXPECT_TRUE(again->scan_id.starts_with("system-settings-scan-"));
  EXPECT_EQ(again->scan_id.size(), std::string("system-settings-scan-").size() + 24);
}

TEST_F(SettingsService, AppliesAndRestoresWithTheRecoveryRecordWrittenFirst) {
  auto catalog = scan_system_settings_catalog(*settings_);
  ASSERT_TRUE(catalog);
  // The record must exist before any setting is touched: a platform that looks for it first.
  bool record_before_change = false;
  SettingsPlatform watching = test_platform();
  watching.apply = [&](std::span<const PlatformSystemSettingChangeRequest> requests) {
    record_before_change = fs::exists(data_ / kRecoveryFileName);
    return apply_in_process(requests);
  };
  set_settings_platform(*settings_, watching);

  const auto plan = prepare(catalog->scan_id, {{"windows.explorer.show-file-extensions", T::optimized},
                                               {"windows.services.disable-sysmain", T::optimized},
                                               {"windows.explorer.show-status-bar", T::optimized},
                                               {"windows.not.a-setting", T::optimized}});
  EXPECT_EQ(plan.items.size(), 2u);
  EXPECT_EQ(plan.skipped_items, (std::vector<SystemSettingsSkippedItem>{
                                    {"windows.explorer.show-status-bar", SystemSettingSkipReason::alreadyOptimized},
                                    {"windows.not.a-setting", SystemSettingSkipReason::settingMissing}}));
  EXPECT_TRUE(plan.requires_confirmation);
  EXPECT_EQ(plan.expires_at_ms, plan.created_at_ms + 300000);

  auto result = execute_system_settings_change_plan(*settings_, plan.plan_id);
  ASSERT_TRUE(result) << result.error().diagnostic;
  EXPECT_TRUE(record_before_change);
  EXPECT_EQ(result->changed_count, 2u);
  EXPECT_EQ(result->failed_count, 0u);
  EXPECT_TRUE(result->history_saved);
  EXPECT_TRUE(result->recovery_available);
  EXPECT_EQ(helper_batches_, 1);
  EXPECT_EQ(dword(RegistryRoot::CurrentUser, kAdvanced, "HideFileExt"), 0u);
  EXPECT_EQ(dword(RegistryRoot::LocalMachine, kSysMain, "Start"), 4u);
  ASSERT_TRUE(result->catalog);
  EXPECT_TRUE(item_of(*result->catalog, "windows.services.disable-sysmain").restore_available);
  auto record = load_system_settings_recovery(area_.storage());
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->recovery_id, plan.plan_id);
  EXPECT_EQ((*record)->items.size(), 2u);
  ASSERT_EQ(history_records().size(), 1u);
  EXPECT_EQ(history_records()[0].category, history::OperationCategory::systemOptimization);
  EXPECT_EQ(history_records()[0].affected_item_count, 2u);

  // The same plan runs only once.
  EXPECT_EQ(execute_system_settings_change_plan(*settings_, plan.plan_id).error().diagnostic,
            "system settings change plan is unavailable");

  // Restore: the recorded originals come back and the record goes.
  const auto restore = prepare(result->catalog->scan_id, {{"windows.explorer.show-file-extensions", T::default_},
                                                          {"windows.services.disable-sysmain", T::default_}});
  ASSERT_EQ(restore.items.size(), 2u);
  // A history that cannot take the record is logged; the restore itself stands.
  area_.refuse_history("history is full");
  test_support::LogCapture log;
  result = execute_system_settings_change_plan(*settings_, restore.plan_id);
  ASSERT_TRUE(result) << result.error().diagnostic;
  const auto unsaved = log.events("system_settings_history_save_failed");
  ASSERT_EQ(unsaved.size(), 1u);
  EXPECT_TRUE(unsaved[0].starts_with("system_settings_history_save_failed history_operation_id=")) << unsaved[0];
  EXPECT_TRUE(unsaved[0].ends_with(" error=history is full")) << unsaved[0];
  EXPECT_EQ(result->changed_count, 2u);
  EXPECT_FALSE(result->history_saved);
  EXPECT_FALSE(result->recovery_available);
  EXPECT_EQ(dword(RegistryRoot::CurrentUser, kAdvanced, "HideFileExt"), 1u);
  EXPECT_EQ(dword(RegistryRoot::LocalMachine, kSysMain, "Start"), 2u);
  EXPECT_FALSE(fs::exists(data_ / kRecoveryFileName));
  area_.refuse_history(std::nullopt);
  EXPECT_EQ(history_records().size(), 1u);
}

TEST_F(SettingsService, PlansAreCheckedBeforeAnythingIsChanged) {
  auto catalog = scan_system_settings_catalog(*settings_);
  ASSERT_TRUE(catalog);
  const auto refusal = [&](SystemSettingsChangeSelection selection) {
    auto plan = prepare_system_settings_change_plan(*settings_, selection);
    return plan ? std::string() : plan.error().diagnostic;
  };
  std::vector<SystemSettingChangeSelectionItem> many;
  for (int i = 0; i < 257; ++i) many.push_back({"windows.x" + std::to_string(i), T::optimized});
  EXPECT_EQ(refusal({"", {{"windows.a", T::optimized}}}), "system settings scan identifier is invalid");
  EXPECT_EQ(refusal({catalog->scan_id, {}}), "system settings selection is invalid");
  EXPECT_EQ(refusal({catalog->scan_id, many}), "system settings selection is invalid");
  EXPECT_EQ(refusal({catalog->scan_id, {{std::string(129, 'w'), T::optimized}}}),
            "system setting identifier is invalid");
  EXPECT_EQ(refusal({catalog->scan_id, {{"windows.a", T::optimized}, {"windows.a", T::default_}}}),
            "system settings selection contains duplicate identifiers");
  EXPECT_EQ(refusal({"system-settings-scan-old", {{"windows.a", T::optimized}}}),
            "system settings catalog session has expired");
  many.pop_back();
  EXPECT_EQ(refusal({catalog->scan_id, many}), "");

  // Restoring without a record writes the catalog's restore value.
  const auto plan = prepare(catalog->scan_id, {{"windows.explorer.show-status-bar", T::default_}});
  ASSERT_EQ(plan.items.size(), 1u);
  // A plan runs until its expiry, inclusive.
  area_.set_now_ms(plan.expires_at_ms + 1);
  EXPECT_EQ(execute_system_settings_change_plan(*settings_, plan.plan_id).error().diagnostic,
            "system settings change plan has expired");
  EXPECT_EQ(execute_system_settings_change_plan(*settings_, plan.plan_id).error().diagnostic,
            "system settings change plan is unavailable");
  const auto again = prepare(catalog->scan_id, {{"windows.explorer.show-status-bar", T::default_}});
  area_.set_now_ms(again.expires_at_ms);
  auto result = execute_system_settings_change_plan(*settings_, again.plan_id);
  ASSERT_TRUE(result) << result.error().diagnostic;
  EXPECT_EQ(dword(RegistryRoot::CurrentUser, kAdvanced, "ShowStatusBar"), 0u);
  EXPECT_EQ(execute_system_settings_change_plan(*settings_, "").error().code, CoreErrorCode::InvalidInput);
}

TEST_F(SettingsService, AnUnreadableRecordStopsTheChangeBeforeAnySettingIsTouched) {
  auto catalog = scan_system_settings_catalog(*settings_);
  ASSERT_TRUE(catalog);
  const auto plan = prepare(catalog->scan_id, {{"windows.explorer.show-file-extensions", T::optimized}});
  // The record's folder becomes unreadable as a folder: its state cannot be known.
  fs::remove_all(data_);
  fs::create_directories(data_.parent_path());
  std::ofstream(data_) << "x";
  auto result = execute_system_settings_change_plan(*settings_, plan.plan_id);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, CoreErrorCode::Persistence);
  EXPECT_EQ(dword(RegistryRoot::CurrentUser, kAdvanced, "HideFileExt"), 1u);
  EXPECT_TRUE(history_records().empty());
}

TEST_F(SettingsService, AFailedChangeKeepsItsRecoveryItemOnlyWhenTheSystemMayHaveChanged) {
  auto catalog = scan_system_settings_catalog(*settings_);
  ASSERT_TRUE(catalog);
  for (const auto state :
       {platform::error::MutationState::NotAttempted, platform::error::MutationState::MayHaveChanged}) {
    SettingsPlatform failing = test_platform();
    failing.apply = [state](std::span<const PlatformSystemSettingChangeRequest>) {
      return std::expected<std::vector<SettingOutcome>, platform::error::PlatformError>(
          std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::UserCancelled,
                                                               "system settings authorization was cancelled", state)));
    };
    set_settings_platform(*settings_, failing);
    const auto current = scan_system_settings_catalog(*settings_);
    const auto plan = prepare(current->scan_id, {{"windows.explorer.show-file-extensions", T::optimized}});
    auto result = execute_system_settings_change_plan(*settings_, plan.plan_id);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->items.front().failure_reason, SystemSettingChangeOutcome::userCancelled);
    EXPECT_EQ(fs::exists(data_ / kRecoveryFileName), state == platform::error::MutationState::MayHaveChanged);
    EXPECT_EQ(history_records().back().outcome, history::OperationOutcome::cancelled);
  }
}

}  // namespace
}  // namespace quillmere::core::system_settings
