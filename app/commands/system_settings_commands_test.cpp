#include "app/commands/system_settings_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "app/commands/command_test_support.h"
#include "core/operations/area_services_for_tests.h"
#include "core/operations/operation_notes.h"
#include "core/shared/storage_paths/storage_paths_for_tests.h"
#include "core/system_settings/service.h"
#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_com.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/log_capture.h"
#include "test_support/special_files.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::app::commands {
namespace {

namespace fs = std::filesystem;
namespace ss = core::system_settings;
namespace sp = core::shared::storage_paths;
namespace win = platform::windows::system_settings;
namespace api = platform::windows::api;
using api::RegistryRoot;
using nlohmann::json;
using testing::command_error;

constexpr std::string_view kAdvanced = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced";
constexpr std::string_view kSysMain = "SYSTEM\\CurrentControlSet\\Services\\SysMain";

class SystemSettingsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = area_.data_directory();
    set_value(RegistryRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber",
              api::RegistryValueType::String, api::registry_string_data("22631"));
    set_value(RegistryRoot::CurrentUser, kAdvanced, "HideFileExt", api::RegistryValueType::Dword,
              api::registry_dword_data(1));
    set_value(RegistryRoot::LocalMachine, kSysMain, "Start", api::RegistryValueType::Dword,
              api::registry_dword_data(2));
    ss::SettingsPlatform platform = ss::default_settings_platform(machine_->api(), {});
    platform.apply = [this](std::span<const ss::PlatformSystemSettingChangeRequest> requests) {
      return win::apply_windows_system_settings(
          machine_->api(), requests, [this](std::span<const ss::PlatformSystemSettingChangeRequest> batch) {
            machine_->set_elevated(true);
            auto outcomes = win::apply_elevated_system_setting_items(machine_->api(), batch);
            machine_->set_elevated(false);
            return std::expected<std::vector<win::SettingOutcome>, platform::error::PlatformError>(std::move(outcomes));
          });
    };
    register_system_settings_commands(harness_.registry(), ss::make_system_settings_state(platform, area_.area()),
                                      machine_->api());
  }
  void set_value(RegistryRoot root, std::string_view key, std::string_view name, api::RegistryValueType type,
                 const std::vector<std::uint8_t>& data) {
    auto opened = machine_->system_registry().create_key(root, key, {api::registry_access::kAllAccess});
    ASSERT_TRUE(opened);
    (*opened)->set_value(name, type, data);
  }
  std::optional<std::uint32_t> dword(RegistryRoot root, std::string_view key, std::string_view name) {
    auto opened = machine_->system_registry().open_key(root, key, {api::registry_access::kRead});
    if (!opened) return std::nullopt;
    auto value = (*opened)->query_value(name);
    if (!value) return std::nullopt;
    return value->data[0];
  }
  static json item_of(const json& catalog, std::string_view id) {
    for (const auto& item : catalog["items"]) {
      if (item["settingId"] == id) return item;
    }
    return json();
  }

  test_support::TempFolder folder_;
  api::standin::StandinTestMachine machine_;
  fs::path data_;
  core::operations::testing::AreaServicesForTests area_{folder_.path()};
  // The records the history keeps, oldest first.
  std::vector<core::history::OperationRecord> history() {
    auto records = area_.history().list_records().value();
    return {records.rbegin(), records.rend()};
  }
  testing::CommandHarness harness_;
};

TEST_F(SystemSettingsCommands, ScanPrepareExecuteAndRestoreThroughTheBridge) {
  auto scanned = harness_.call("scan_system_settings");
  ASSERT_TRUE(scanned.ok) << scanned.text;
  EXPECT_EQ(scanned.value["schemaVersion"], 4);
  EXPECT_EQ(scanned.value["platform"], "windows");
  EXPECT_EQ(scanned.value["items"].size(), 152u);
  EXPECT_EQ(item_of(scanned.value, "windows.explorer.show-file-extensions"),
            json::parse(R"({"settingId":"windows.explorer.show-file-extensions","category":"productivity",
                "selectionKind":"oneClick","riskLevel":"standard","status":"recommended","selectedByDefault":true,
                "restoreAvailable":false,"requiresRestart":true,"requiresElevation":false,"diagnostic":null,
                "unconfirmedOriginal":null})"));
  EXPECT_EQ(item_of(scanned.value, "windows.taskbar.hide-weather")["diagnostic"], "unsupported");

  const json selection = {
      {"scanId", scanned.value["scanId"]},
      {"items", json::array({{{"settingId", "windows.explorer.show-file-extensions"}, {"target", "optimized"}},
                             {{"settingId", "windows.services.disable-sysmain"}, {"target", "optimized"}}})}};
  auto plan = harness_.call("prepare_system_settings_change", {{"selection", selection}});
  ASSERT_TRUE(plan.ok) << plan.text;
  EXPECT_EQ(plan.value["schemaVersion"], 3);
  EXPECT_EQ(plan.value["skippedItems"], json::array());
  EXPECT_EQ(
      plan.value["items"][1],
      json::parse(R"({"settingId":"windows.services.disable-sysmain","category":"performance","target":"optimized",
                "requiresRestart":true,"requiresElevation":true})"));
  // Nothing has changed yet.
  EXPECT_EQ(dword(RegistryRoot::CurrentUser, kAdvanced, "HideFileExt"), 1u);
  EXPECT_EQ(dword(RegistryRoot::LocalMachine, kSysMain, "Start"), 2u);

  auto executed = harness_.call("execute_system_settings_change", {{"planId", plan.value["planId"]}});
  ASSERT_TRUE(executed.ok) << executed.text;
  EXPECT_EQ(executed.value["changedCount"], 2);
  EXPECT_EQ(executed.value["failedCount"], 0);
  EXPECT_EQ(executed.value["recoveryAvailable"], true);
  // The page's text keeps the record's order: the status before whether it was verified.
  EXPECT_NE(executed.text.find(R"({"settingId":"windows.explorer.show-file-extensions","status":"changed",)"
                               R"("verified":true,"failureReason":null})"),
            std::string::npos)
      << executed.text;
  EXPECT_EQ(dword(RegistryRoot::CurrentUser, kAdvanced, "HideFileExt"), 0u);
  EXPECT_EQ(dword(RegistryRoot::LocalMachine, kSysMain, "Start"), 4u);
  EXPECT_TRUE(fs::exists(data_ / "system-settings-recovery.json"));
  ASSERT_EQ(history().size(), 1u);
  EXPECT_EQ(history()[0].affected_item_count, 2u);
  const json catalog = executed.value["catalog"];
  EXPECT_EQ(item_of(catalog, "windows.services.disable-sysmain")["restoreAvailable"], true);

  const json restore = {
      {"scanId", catalog["scanId"]},
      {"items", json::array({{{"settingId", "windows.explorer.show-file-extensions"}, {"target", "default"}},
                             {{"settingId", "windows.services.disable-sysmain"}, {"target", "default"}}})}};
  plan = harness_.call("prepare_system_settings_change", {{"selection", restore}});
  ASSERT_TRUE(plan.ok) << plan.text;
  executed = harness_.call("execute_system_settings_change", {{"planId", plan.value["planId"]}});
  ASSERT_TRUE(executed.ok) << executed.text;
  EXPECT_EQ(executed.value["changedCount"], 2);
  EXPECT_EQ(executed.value["recoveryAvailable"], false);
  EXPECT_EQ(dword(RegistryRoot::CurrentUser, kAdvanced, "HideFileExt"), 1u);
  EXPECT_EQ(dword(RegistryRoot::LocalMachine, kSysMain, "Start"), 2u);
  EXPECT_FALSE(fs::exists(data_ / "system-settings-recovery.json"));
  ASSERT_EQ(history().size(), 2u);
}

// A recovery record altered or written by anything but the program: an item of the program's with
// another original, and one for a setting the program never changed (the user's own). Neither is
// offered for restoring, and restoring them writes the catalog's default, never the record's value.
TEST_F(SystemSettingsCommands, ARecoveryRecordTheProgramDidNotWriteRestoresNothingOfIt) {
  auto scanned = harness_.call("scan_system_settings");
  ASSERT_TRUE(scanned.ok) << scanned.text;
  const json optimize = {
      {"scanId", scanned.value["scanId"]},
      {"items", json::array({{{"settingId", "windows.explorer.show-file-extensions"}, {"target", "optimized"}}})}};
  auto plan = harness_.call("prepare_system_settings_change", {{"selection", optimize}});
  ASSERT_TRUE(plan.ok) << plan.text;
  ASSERT_TRUE(harness_.call("execute_system_settings_change", {{"planId", plan.value["planId"]}}).ok);
  ASSERT_EQ(dword(RegistryRoot::CurrentUser, kAdvanced, "HideFileExt"), 0u);
  set_value(RegistryRoot::LocalMachine, kSysMain, "Start", api::RegistryValueType::Dword, api::registry_dword_data(4));

  const fs::path record_path = data_ / "system-settings-recovery.json";
  std::ifstream in(record_path);
  json record = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  in.close();
  ASSERT_EQ(record["items"].size(), 1u);
  const json planted = {{"type", "integer"}, {"value", 305419896}};
  record["items"][0]["originalValue"] = planted;
  record["items"].push_back({{"settingId", "windows.services.disable-sysmain"},
                             {"originalValue", planted},
                             {"optimizedValue", {{"type", "integer"}, {"value", 4}}}});
  std::ofstream(record_path) << record.dump();

  test_support::LogCapture log;
  scanned = harness_.call("scan_system_settings");
  ASSERT_TRUE(scanned.ok) << scanned.text;
  EXPECT_EQ(scanned.value["recoveryAvailable"], false);
  EXPECT_EQ(item_of(scanned.value, "windows.explorer.show-file-extensions")["restoreAvailable"], false);
  EXPECT_EQ(item_of(scanned.value, "windows.services.disable-sysmain")["restoreAvailable"], false);
  EXPECT_NE(log.text().find("system_settings_recovery_item_unverified setting_id=windows.explorer.show-file-extensions "
                            "reason=seal_mismatch"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find(
                "system_settings_recovery_item_unverified setting_id=windows.services.disable-sysmain reason=unsealed"),
            std::string::npos)
      << log.text();

  const json restore = {
      {"scanId", scanned.value["scanId"]},
      {"items", json::array({{{"settingId", "windows.explorer.show-file-extensions"}, {"target", "default"}},
                             {{"settingId", "windows.services.disable-sysmain"}, {"target", "default"}}})}};
  plan = harness_.call("prepare_system_settings_change", {{"selection", restore}});
  ASSERT_TRUE(plan.ok) << plan.text;
  ASSERT_TRUE(harness_.call("execute_system_settings_change", {{"planId", plan.value["planId"]}}).ok);
  EXPECT_EQ(dword(RegistryRoot::CurrentUser, kAdvanced, "HideFileExt"), 1u);
  EXPECT_EQ(dword(RegistryRoot::LocalMachine, kSysMain, "Start"), 2u);
}

// Whatever happens to the key the record is sealed with, no original the program recorded is lost:
// a missing, cut short or re-saved key file leaves the originals on record (unverified, so not
// offered), and the next, unrelated change keeps them; what is not a plain file at the key's name
// is never waited on nor followed, and every change is refused, naming the file, until it is gone.
TEST_F(SystemSettingsCommands, NoStateOfTheRecoveryKeyLosesARecordedOriginal) {
  const fs::path record_path = data_ / "system-settings-recovery.json";
  const fs::path key_path = data_ / "system-settings-recovery.key";
  const auto change = [&](std::string_view id, std::string_view target) {
    auto scanned = harness_.call("scan_system_settings");
    EXPECT_TRUE(scanned.ok) << scanned.text;
    const json selection = {{"scanId", scanned.value["scanId"]},
                            {"items", json::array({{{"settingId", id}, {"target", target}}})}};
    auto plan = harness_.call("prepare_system_settings_change", {{"selection", selection}});
    EXPECT_TRUE(plan.ok) << plan.text;
    return harness_.call("execute_system_settings_change", {{"planId", plan.value["planId"]}});
  };
  const auto recorded = [&](std::string_view id) {
    std::ifstream in(record_path);
    const json record = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
    if (!record.is_object()) return json();
    for (const auto& item : record["items"]) {
      if (item["settingId"] == id) return item["originalValue"];
    }
    return json();
  };
  const auto key_text = [&] {
    std::ifstream in(key_path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct Case {
    std::string name;
    std::function<void()> plant;
    bool refused;
    bool still_offered;
  };
  int reader = -1;
  const std::vector<Case> cases = {
      {"missing", [&] { fs::remove(key_path); }, false, false},
      {"cut short", [&] { fs::resize_file(key_path, 20); }, false, false},
      {"trailing line break", [&] { std::ofstream(key_path, std::ios::app) << "\n"; }, false, true},
      // The test holds the pipe's reading end, so that code which opened the pipe to write would
      // answer (wrongly) instead of leaving the test waiting.
      {"pipe",
       [&] {
         fs::remove(key_path);
         ASSERT_TRUE(test_support::make_fifo(key_path));
         reader = ::open(key_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
       },
       true, false},
      {"link to the key",
       [&] {
         fs::rename(key_path, folder_.path() / "moved.key");
         fs::create_symlink(folder_.path() / "moved.key", key_path);
       },
       true, false},
      {"folder",
       [&] {
         fs::remove(key_path);
         fs::create_directory(key_path);
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(key_path);
    fs::remove(record_path);
    set_value(RegistryRoot::CurrentUser, kAdvanced, "HideFileExt", api::RegistryValueType::Dword,
              api::registry_dword_data(1));
    set_value(RegistryRoot::LocalMachine, kSysMain, "Start", api::RegistryValueType::Dword,
              api::registry_dword_data(2));
    auto optimized = change("windows.explorer.show-file-extensions", "optimized");
    ASSERT_TRUE(optimized.ok) << optimized.text;
    const json original = recorded("windows.explorer.show-file-extensions");
    ASSERT_FALSE(original.is_null());
    ASSERT_EQ(key_text().size(), 64u);

    c.plant();
    auto scanned = harness_.call("scan_system_settings");
    ASSERT_TRUE(scanned.ok) << scanned.text;
    EXPECT_EQ(item_of(scanned.value, "windows.explorer.show-file-extensions")["restoreAvailable"], c.still_offered);

    // An unrelated change: its save must keep the recorded original, or refuse before any change.
    auto unrelated = change("windows.services.disable-sysmain", "optimized");
    if (c.refused) {
      EXPECT_FALSE(unrelated.ok);
      EXPECT_EQ(unrelated.value, json({{"code", "persistenceFailed"},
                                       {"details",
                                        {{"operation", "execute_system_settings_change"},
                                         {"reason", "recoveryKeyUnusable"},
                                         {"path", key_path.string()}}},
                                       {"retryable", false}}));
      EXPECT_EQ(dword(RegistryRoot::LocalMachine, kSysMain, "Start"), 2u);
      EXPECT_TRUE(recorded("windows.services.disable-sysmain").is_null());
    } else {
      ASSERT_TRUE(unrelated.ok) << unrelated.text;
      EXPECT_EQ(dword(RegistryRoot::LocalMachine, kSysMain, "Start"), 4u);
      EXPECT_FALSE(recorded("windows.services.disable-sysmain").is_null());
    }
    EXPECT_EQ(recorded("windows.explorer.show-file-extensions"), original);
    if (reader >= 0) ::close(reader);
    reader = -1;

    // Once the key is a plain file again (a new one where it was lost), the original is still on
    // record, and stays so through the changes that follow.
    if (c.refused) {
      fs::remove_all(key_path);
      ASSERT_TRUE(change("windows.services.disable-sysmain", "optimized").ok);
      EXPECT_EQ(dword(RegistryRoot::LocalMachine, kSysMain, "Start"), 4u);
      EXPECT_EQ(recorded("windows.explorer.show-file-extensions"), original);
    }
    // An original the program cannot vouch for is shown, with its value, and offered for restoring
    // once the user confirms it; the restore then writes it back.
    const std::string extensions = "windows.explorer.show-file-extensions";
    scanned = harness_.call("scan_system_settings");
    EXPECT_EQ(item_of(scanned.value, extensions)["restoreAvailable"], c.still_offered);
    if (!c.still_offered) {
      const json shown = item_of(scanned.value, extensions)["unconfirmedOriginal"];
      ASSERT_TRUE(shown.is_string()) << shown;
      EXPECT_EQ(json::parse(shown.get<std::string>()), original);
      const auto confirmed = harness_.call("confirm_system_settings_recovery", {{"settingId", extensions}});
      ASSERT_TRUE(confirmed.ok) << confirmed.text;
      EXPECT_EQ(item_of(confirmed.value, extensions)["restoreAvailable"], true);
      EXPECT_TRUE(item_of(confirmed.value, extensions)["unconfirmedOriginal"].is_null());
    } else {
      EXPECT_TRUE(item_of(scanned.value, extensions)["unconfirmedOriginal"].is_null());
    }
    auto restored = change(extensions, "default");
    ASSERT_TRUE(restored.ok) << restored.text;
    EXPECT_EQ(dword(RegistryRoot::CurrentUser, kAdvanced, "HideFileExt"), 1u);
    EXPECT_TRUE(recorded(extensions).is_null());
  }
  // Nothing recorded for the setting: nothing to confirm.
  const auto answer =
      harness_.call("confirm_system_settings_recovery", {{"settingId", "windows.explorer.show-file-extensions"}});
  EXPECT_EQ(answer.value, command_error("invalidInput", "confirm_system_settings_recovery", false));
}

TEST_F(SystemSettingsCommands, ArgumentsAndRefusalsAnswerAsThePageExpects) {
  auto answer = harness_.call("execute_system_settings_change", {{"planId", ""}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, command_error("invalidInput", "execute_system_settings_change", false));
  answer = harness_.call("execute_system_settings_change", {{"planId", 7}});
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.value.is_string());
  EXPECT_NE(answer.text.find("planId"), std::string::npos);
  answer = harness_.call(
      "prepare_system_settings_change",
      {{"selection", {{"scanId", "x"}, {"items", json::array({{{"settingId", "a"}, {"target", "Default"}}})}}}});
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.value.is_string());
  answer = harness_.call(
      "prepare_system_settings_change",
      {{"selection", {{"scanId", "x"}, {"items", json::array({{{"settingId", "a"}, {"target", "default"}}})}}}});
  EXPECT_EQ(answer.value, command_error("invalidInput", "prepare_system_settings_change", false));

  test_support::LogCapture log;
  answer = harness_.call("open_privacy_settings", {{"destination", "fullDiskAccess"}});
  EXPECT_EQ(answer.value, command_error("operationFailed", "open_macos_privacy_settings", true));
  EXPECT_NE(log.text().find("macos_privacy_settings_open_requested destination=full_disk_access "
                            "settings_generation=modern os_major=None"),
            std::string::npos);
  answer = harness_.call("open_macos_login_items_settings");
  EXPECT_EQ(answer.value, command_error("operationFailed", "open_macos_login_items_settings", true));
  answer = harness_.call("open_windows_startup_tool", {{"tool", "task_scheduler"}});
  EXPECT_TRUE(answer.value.is_string());
}

TEST_F(SystemSettingsCommands, TheManagementConsoleStartsElevatedFromTheSystemFolder) {
  // The stand-in's console records how it was started.
  const fs::path record = folder_.path() / "mmc-arguments";
  auto system = machine_->api().system->system_directory();
  ASSERT_TRUE(system);
  ASSERT_TRUE(machine_->install_tool_script(
      *system + "\\mmc.exe", "#!/bin/sh\necho \"$QUILLMERE_STANDIN_ELEVATED $1\" > '" + record.string() + "'\n"));
  auto answer = harness_.call("open_windows_startup_tool", {{"tool", "services"}});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_TRUE(answer.value.is_null());
  // The console runs apart from the command: its record is read once its line is whole.
  std::string line;
  EXPECT_TRUE(test_support::wait_until([&] {
    std::ifstream in(record);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!text.ends_with('\n')) return false;
    line = text.substr(0, text.find('\n'));
    return true;
  })) << "the console never wrote its whole record";
  EXPECT_EQ(line, "1 \"" + *system + "\\services.msc\"");

  machine_->set_elevation_consent(false);
  answer = harness_.call("open_windows_startup_tool", {{"tool", "taskScheduler"}});
  EXPECT_EQ(answer.value, command_error("operationCancelled", "open_windows_startup_tool", false));

  // The component-object runtime cannot be joined: nothing is started, and the line says why.
  machine_->set_elevation_consent(true);
  fs::remove(record);
  auto* com = dynamic_cast<platform::windows::api::standin::StandinComRuntime*>(machine_->api().com);
  ASSERT_NE(com, nullptr);
  ASSERT_TRUE(com->set_initialize_failure(static_cast<platform::windows::api::HResult>(0x80004005)));
  test_support::LogCapture log;
  answer = harness_.call("open_windows_startup_tool", {{"tool", "services"}});
  EXPECT_EQ(answer.value, command_error("operationFailed", "open_windows_startup_tool", true));
  EXPECT_NE(log.text().find("windows_startup_tool_open_failed tool=services stage=com hresult=-2147467259"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("initialize management console launcher failed"), std::string::npos) << log.text();
  EXPECT_FALSE(fs::exists(record));
  ASSERT_TRUE(com->set_initialize_failure(std::nullopt));
}

// A machine without the console: the page is told which refusal it met, not a failure to retry.
TEST_F(SystemSettingsCommands, AMissingManagementConsoleIsNamedInTheRefusal) {
  const auto answer = harness_.call("open_windows_startup_tool", {{"tool", "services"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value,
            json({{"code", "operationFailed"},
                  {"details", {{"operation", "open_windows_startup_tool"}, {"reason", "windowsToolUnavailable"}}},
                  {"retryable", false}}));
}

}  // namespace
}  // namespace quillmere::app::commands
