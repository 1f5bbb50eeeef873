#include "platform/windows/system_settings/settings_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/windows/api/registry_value.h"
#include "platform/windows/api/standin/standin_extensions.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/log_capture.h"

namespace quillmere::platform::windows::system_settings {
namespace {

namespace el = elevation;
using api::RegistryRoot;
using api::RegistryValueType;
using error::MutationState;
using error::PlatformErrorCode;

PlatformSystemSettingValue integer(std::int64_t v) { return el::SettingInteger{v}; }
PlatformSystemSettingValue text(std::string v) { return el::SettingText{std::move(v)}; }
PlatformSystemSettingValue missing() { return el::SettingMissing{}; }
PlatformSystemSettingValue snapshot_text(std::string v) { return el::SettingSnapshot{el::SnapshotText{std::move(v)}}; }

class SettingsAccess : public ::testing::Test {
 protected:
  void SetUp() override { set_build("22631"); }

  void set_build(std::string_view build) {
    set_string(RegistryRoot::LocalMachine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber",
               build);
  }
  void set_dword(RegistryRoot root, std::string_view key, std::string_view name, std::uint32_t value) {
    auto opened = machine_->system_registry().create_key(root, key, {api::registry_access::kAllAccess});
    ASSERT_TRUE(opened);
    (*opened)->set_value(name, RegistryValueType::Dword, api::registry_dword_data(value));
  }
  void set_string(RegistryRoot root, std::string_view key, std::string_view name, std::string_view value) {
    auto opened = machine_->system_registry().create_key(root, key, {api::registry_access::kAllAccess});
    ASSERT_TRUE(opened);
    (*opened)->set_value(name, RegistryValueType::String, api::registry_string_data(value));
  }
  std::optional<api::RegistryValue> stored(RegistryRoot root, std::string_view key, std::string_view name) {
    auto opened = machine_->system_registry().open_key(root, key, {api::registry_access::kRead});
    if (!opened) return std::nullopt;
    auto value = (*opened)->query_value(name);
    if (!value) return std::nullopt;
    return *value;
  }
  PlatformSystemSettingReading read_one(std::string id) {
    const std::vector<std::string> ids{std::move(id)};
    auto readings = read_windows_system_settings(machine_->api(), ids, {});
    EXPECT_EQ(readings.size(), 1u);
    return readings.front();
  }

  api::standin::StandinTestMachine machine_;
};

constexpr std::string_view kAdvanced = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced";

TEST_F(SettingsAccess, ReadsEachValueKindAndReportsWhatCannotBeRead) {
  set_dword(RegistryRoot::CurrentUser, kAdvanced, "HideFileExt", 1);
  set_string(RegistryRoot::CurrentUser, "Control Panel\\Desktop", "MenuShowDelay", "400");
  set_string(RegistryRoot::CurrentUser, kAdvanced, "Hidden", "2");  // a string where a DWORD belongs
  set_dword(RegistryRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\SysMain", "Start", 2);
  struct Case {
    std::string id;
    PlatformSystemSettingValue captured;
    bool elevated;
    std::optional<SystemSettingReadDiagnostic> diagnostic;
  };
  const std::vector<Case> cases = {
      {"windows.explorer.show-file-extensions", integer(1), false, std::nullopt},
      {"windows.desktop.reduce-menu-delay", text("400"), false, std::nullopt},
      {"windows.explorer.show-full-path", missing(), false, std::nullopt},
      {"windows.explorer.show-hidden-files", missing(), false, SystemSettingReadDiagnostic::stateUnavailable},
      {"windows.services.disable-sysmain", integer(2), true, std::nullopt},
      // The service is not installed.
      {"windows.services.disable-fax", missing(), true, SystemSettingReadDiagnostic::unsupported},
      // Below 22000 only.
      {"windows.taskbar.hide-weather", missing(), true, SystemSettingReadDiagnostic::unsupported},
      {"windows.not.in-table", missing(), false, SystemSettingReadDiagnostic::unsupported},
  };
  for (const auto& c : cases) {
    const auto reading = read_one(c.id);
    EXPECT_EQ(reading.captured_value, c.captured) << c.id;
    EXPECT_EQ(reading.requires_elevation, c.elevated) << c.id;
    EXPECT_EQ(reading.diagnostic, c.diagnostic) << c.id;
  }
  // A cancelled read stops before the first id.
  const std::vector<std::string> ids{"windows.explorer.show-file-extensions"};
  EXPECT_TRUE(read_windows_system_settings(machine_->api(), ids, [] { return true; }).empty());
}

TEST_F(SettingsAccess, WithoutABuildNumberOnlySettingsOfEveryBuildAreAvailable) {
  set_build("22631 ");
  EXPECT_EQ(read_one("windows.explorer.compact-mode").diagnostic, SystemSettingReadDiagnostic::unsupported);
  EXPECT_EQ(read_one("windows.explorer.show-file-extensions").diagnostic, std::nullopt);
  // The tray setting falls back to the plain DWORD.
  set_dword(RegistryRoot::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer", "EnableAutoTray", 0);
  EXPECT_EQ(read_one("windows.taskbar.show-all-tray-icons").captured_value, integer(0));
}

TEST_F(SettingsAccess, AChangeIsMadeOnlyFromTheValueItsPlanSaw) {
  set_dword(RegistryRoot::CurrentUser, kAdvanced, "HideFileExt", 1);
  // Changed and verified.
  auto done = apply_windows_system_setting_change(machine_->api(),
                                                  {"windows.explorer.show-file-extensions", integer(1), integer(0)});
  ASSERT_TRUE(done) << done.error().diagnostic;
  EXPECT_EQ(*done, (PlatformSystemSettingChangeResult{integer(0), true, true}));
  EXPECT_EQ(stored(RegistryRoot::CurrentUser, kAdvanced, "HideFileExt")->data, api::registry_dword_data(0));
  // Already in place: nothing written, whatever the plan expected.
  done = apply_windows_system_setting_change(machine_->api(),
                                             {"windows.explorer.show-file-extensions", integer(7), integer(0)});
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, (PlatformSystemSettingChangeResult{integer(0), false, true}));
  // Changed by someone else since the plan: refused, nothing written.
  auto refused = apply_windows_system_setting_change(machine_->api(),
                                                     {"windows.explorer.show-file-extensions", integer(1), integer(1)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic, "system setting changed after plan creation");
  EXPECT_EQ(refused.error().code, PlatformErrorCode::ItemChanged);
  EXPECT_EQ(stored(RegistryRoot::CurrentUser, kAdvanced, "HideFileExt")->data, api::registry_dword_data(0));
  // A restore to "missing" removes the value.
  done = apply_windows_system_setting_change(machine_->api(),
                                             {"windows.explorer.show-file-extensions", integer(0), missing()});
  ASSERT_TRUE(done);
  EXPECT_FALSE(stored(RegistryRoot::CurrentUser, kAdvanced, "HideFileExt"));
  // Strings are written as REG_SZ.
  done = apply_windows_system_setting_change(machine_->api(),
                                             {"windows.desktop.reduce-menu-delay", missing(), text("200")});
  ASSERT_TRUE(done);
  EXPECT_EQ(stored(RegistryRoot::CurrentUser, "Control Panel\\Desktop", "MenuShowDelay")->type,
            RegistryValueType::String);
}

TEST_F(SettingsAccess, DesiredValuesAreCheckedByTypeAndElevatedOnesByTheirAllowList) {
  machine_->set_elevated(true);
  set_dword(RegistryRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\SysMain", "Start", 2);
  struct Case {
    std::string id;
    PlatformSystemSettingValue desired;
    std::optional<std::string> refusal;
  };
  const std::string kType = "system setting value has an invalid type";
  const std::vector<Case> cases = {
      {"windows.performance.reduce-crash-dump", integer(7), std::nullopt},
      {"windows.performance.reduce-crash-dump", integer(5), kType},
      {"windows.services.disable-sysmain", integer(4), std::nullopt},
      {"windows.services.disable-sysmain", integer(5), kType},
      {"windows.network.disable-llmnr", integer(-1), kType},
      {"windows.performance.reduce-service-shutdown-timeout", text("+5000"), std::nullopt},
      {"windows.performance.reduce-service-shutdown-timeout", text("0600000"), std::nullopt},
      {"windows.performance.reduce-service-shutdown-timeout", text("999"), kType},
      {"windows.performance.reduce-service-shutdown-timeout", text("600001"), kType},
      {"windows.performance.reduce-service-shutdown-timeout", text(""), kType},
      {"windows.performance.reduce-service-shutdown-timeout", text("5000 "), kType},
      {"windows.explorer.remove-cast-to-device", text("Play to Menu"), std::nullopt},
      {"windows.explorer.remove-cast-to-device", text("play to menu"), kType},
      {"windows.explorer.show-file-extensions", text("0"), kType},
      {"windows.explorer.show-file-extensions", el::SettingBoolean{true}, kType},
      {"windows.explorer.show-file-extensions", integer(4294967296), "system setting integer is outside DWORD range"},
      {"windows.explorer.hide-shortcut-arrows", integer(1), "shortcut overlay value is not allowlisted"},
      {"windows.explorer.hide-shortcut-arrows", snapshot_text("C:\\evil.ico"),
       "shortcut overlay value is not allowlisted"},
  };
  for (const auto& c : cases) {
    const auto done =
        apply_windows_system_setting_change(machine_->api(), {c.id, read_one(c.id).captured_value, c.desired});
    if (!c.refusal) {
      EXPECT_TRUE(done) << c.id << ": " << done.error().diagnostic;
    } else {
      ASSERT_FALSE(done) << c.id;
      EXPECT_EQ(done.error().diagnostic, *c.refusal) << c.id;
    }
  }
}

TEST_F(SettingsAccess, TheCompositeFieldIsTheOnlyPartOfTheSharedTextThatChanges) {
  constexpr std::string_view kKey = "Software\\Microsoft\\DirectX\\UserGpuPreferences";
  set_string(RegistryRoot::CurrentUser, kKey, "DirectXUserGlobalSettings", "A=1;swapeffectupgradeenable=0;B=2");
  const auto reading = read_one("windows.gaming.optimize-windowed-games");
  EXPECT_EQ(reading.captured_value, snapshot_text("A=1;swapeffectupgradeenable=0;B=2"));
  EXPECT_EQ(reading.value, text("SwapEffectUpgradeEnable=0;"));
  auto done = apply_windows_system_setting_change(
      machine_->api(),
      {"windows.gaming.optimize-windowed-games", reading.captured_value, text("SwapEffectUpgradeEnable=1;")});
  ASSERT_TRUE(done) << done.error().diagnostic;
  EXPECT_TRUE(done->verified);
  EXPECT_EQ(api::decode_registry_utf16(stored(RegistryRoot::CurrentUser, kKey, "DirectXUserGlobalSettings")->data),
            std::string("A=1;B=2;SwapEffectUpgradeEnable=1;") + '\0');
  // Another program adds its own field meanwhile; the restore puts back only ours.
  set_string(RegistryRoot::CurrentUser, kKey, "DirectXUserGlobalSettings", "A=1;B=2;SwapEffectUpgradeEnable=1;C=3");
  done = apply_windows_system_setting_change(
      machine_->api(), {"windows.gaming.optimize-windowed-games",
                        read_one("windows.gaming.optimize-windowed-games").captured_value, reading.captured_value});
  ASSERT_TRUE(done) << done.error().diagnostic;
  EXPECT_TRUE(done->verified);
  EXPECT_EQ(read_one("windows.gaming.optimize-windowed-games").captured_value,
            snapshot_text("A=1;B=2;C=3;SwapEffectUpgradeEnable=0;"));
  // Restoring a value that did not exist removes only our field, and the value once nothing is left.
  done = apply_windows_system_setting_change(
      machine_->api(), {"windows.gaming.optimize-windowed-games",
                        read_one("windows.gaming.optimize-windowed-games").captured_value, missing()});
  ASSERT_TRUE(done) << done.error().diagnostic;
  EXPECT_EQ(read_one("windows.gaming.optimize-windowed-games").captured_value, snapshot_text("A=1;B=2;C=3;"));
  set_string(RegistryRoot::CurrentUser, kKey, "DirectXUserGlobalSettings", "SwapEffectUpgradeEnable=1;");
  done = apply_windows_system_setting_change(machine_->api(), {"windows.gaming.optimize-windowed-games",
                                                               snapshot_text("SwapEffectUpgradeEnable=1;"), missing()});
  ASSERT_TRUE(done) << done.error().diagnostic;
  EXPECT_EQ(read_one("windows.gaming.optimize-windowed-games").captured_value, missing());

  EXPECT_EQ(replace_composite_text_field(";;A=1;;", "", "SwapEffectUpgradeEnable"), "A=1;");
  EXPECT_EQ(replace_composite_text_field("SwapEffectUpgradeEnable=0", "", "SwapEffectUpgradeEnable"), "");
  EXPECT_EQ(replace_composite_text_field(" SwapEffectUpgradeEnable=0;NoEquals;SwapEffectUpgradeEnableX=1",
                                         "swapeffectupgradeenable=1", "SwapEffectUpgradeEnable"),
            " SwapEffectUpgradeEnable=0;NoEquals;SwapEffectUpgradeEnableX=1;SwapEffectUpgradeEnable=1;");
  EXPECT_EQ(replace_composite_text_field("A=1", "B=2", "SwapEffectUpgradeEnable").error().diagnostic,
            "composite system setting does not contain the owned field");
}

TEST_F(SettingsAccess, TheNotificationAreaIsOneValueAcrossItsIconKeys) {
  constexpr std::string_view kIcons = "Control Panel\\NotifyIconSettings";
  set_dword(RegistryRoot::CurrentUser, std::string(kIcons) + "\\111", "IsPromoted", 1);
  set_dword(RegistryRoot::CurrentUser, std::string(kIcons) + "\\222", "IsPromoted", 0);
  {
    auto key = machine_->system_registry().create_key(RegistryRoot::CurrentUser, std::string(kIcons) + "\\333",
                                                      {api::registry_access::kAllAccess});
    ASSERT_TRUE(key);
  }
  const auto before = read_one("windows.taskbar.show-all-tray-icons");
  EXPECT_EQ(before.captured_value,
            (PlatformSystemSettingValue{el::SettingSnapshot{el::SnapshotIntegerMap{
                {{"chevron", std::nullopt}, {"icon:111", 1}, {"icon:222", 0}, {"icon:333", std::nullopt}}}}}));
  EXPECT_EQ(before.value, integer(1));
  auto done = apply_windows_system_setting_change(
      machine_->api(), {"windows.taskbar.show-all-tray-icons", before.captured_value, integer(0)});
  ASSERT_TRUE(done) << done.error().diagnostic;
  EXPECT_TRUE(done->verified);
  EXPECT_EQ(read_one("windows.taskbar.show-all-tray-icons").value, integer(0));
  // The restore gives every icon back its own state, and an icon gone since counts as missing.
  {
    auto icons =
        machine_->system_registry().open_key(RegistryRoot::CurrentUser, kIcons, {api::registry_access::kAllAccess});
    ASSERT_EQ((*icons)->delete_tree("222"), api::win_status::kSuccess);
  }
  done = apply_windows_system_setting_change(
      machine_->api(), {"windows.taskbar.show-all-tray-icons",
                        read_one("windows.taskbar.show-all-tray-icons").captured_value, before.captured_value});
  ASSERT_TRUE(done) << done.error().diagnostic;
  EXPECT_EQ(stored(RegistryRoot::CurrentUser, std::string(kIcons) + "\\333", "IsPromoted"), std::nullopt);
  EXPECT_EQ(machine_->extensions().shell().broadcasts(), (std::vector<std::string>{"TraySettings", "TraySettings"}));
  EXPECT_EQ(apply_windows_system_setting_change(
                machine_->api(), {"windows.taskbar.show-all-tray-icons",
                                  read_one("windows.taskbar.show-all-tray-icons").captured_value, integer(2)})
                .error()
                .diagnostic,
            "notification icon setting requires a zero or one value");
}

TEST_F(SettingsAccess, TheClassicMenuIsAKeyTreeAndThemesAreAnnounced) {
  constexpr std::string_view kClsid = "Software\\Classes\\CLSID\\{86ca1aa0-34aa-4e8b-a509-50c905bae2a2}";
  auto done = apply_windows_system_setting_change(machine_->api(),
                                                  {"windows.explorer.classic-context-menu", missing(), text("")});
  ASSERT_TRUE(done) << done.error().diagnostic;
  EXPECT_TRUE(stored(RegistryRoot::CurrentUser, std::string(kClsid) + "\\InprocServer32", ""));
  done = apply_windows_system_setting_change(machine_->api(),
                                             {"windows.explorer.classic-context-menu", text(""), missing()});
  ASSERT_TRUE(done) << done.error().diagnostic;
  EXPECT_FALSE(machine_->system_registry().open_key(RegistryRoot::CurrentUser, kClsid, {api::registry_access::kRead}));

  ASSERT_TRUE(apply_windows_system_setting_change(machine_->api(),
                                                  {"windows.personalization.dark-apps", missing(), integer(0)}));
  ASSERT_TRUE(apply_windows_system_setting_change(machine_->api(),
                                                  {"windows.personalization.dark-apps", integer(0), integer(0)}));
  EXPECT_EQ(machine_->extensions().shell().broadcasts(), std::vector<std::string>{"ImmersiveColorSet"});

  // A broadcast that does not go out is logged as such; the change stands.
  test_support::LogCapture log;
  ASSERT_TRUE(machine_->extensions().shell().set_broadcast_failure(true));
  auto dark = apply_windows_system_setting_change(machine_->api(),
                                                  {"windows.personalization.dark-apps", integer(0), integer(1)});
  ASSERT_TRUE(dark) << dark.error().diagnostic;
  EXPECT_TRUE(dark->verified);
  EXPECT_EQ(log.events("windows_system_setting_refresh_failed"),
            std::vector<std::string>{"windows_system_setting_refresh_failed area=ImmersiveColorSet"});
  EXPECT_TRUE(log.events("windows_system_setting_refresh_sent").empty());
}

TEST_F(SettingsAccess, ElevatedChangesGoAsOneBatchAndAreReadBackHere) {
  set_dword(RegistryRoot::CurrentUser, kAdvanced, "Hidden", 2);
  set_dword(RegistryRoot::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\SysMain", "Start", 2);
  const std::vector<PlatformSystemSettingChangeRequest> requests = {
      {"windows.services.disable-sysmain", integer(2), integer(4)},
      {"windows.explorer.show-hidden-files", integer(2), integer(1)},
      {"windows.explorer.confirm-file-delete", missing(), integer(1)},
  };
  // The helper's part, played in process with the machine's rights.
  std::vector<std::string> sent;
  const ElevatedBatchRunner helper = [&](std::span<const PlatformSystemSettingChangeRequest> batch) {
    for (const auto& request : batch) sent.push_back(request.setting_id);
    machine_->set_elevated(true);
    auto outcomes = apply_elevated_system_setting_items(machine_->api(), batch);
    machine_->set_elevated(false);
    return std::expected<std::vector<SettingOutcome>, error::PlatformError>(std::move(outcomes));
  };
  test_support::LogCapture log;
  auto outcomes = apply_windows_system_settings(machine_->api(), requests, helper);
  ASSERT_TRUE(outcomes);
  EXPECT_EQ(sent,
            (std::vector<std::string>{"windows.services.disable-sysmain", "windows.explorer.confirm-file-delete"}));
  ASSERT_EQ(outcomes->size(), 3u);
  for (const auto& outcome : *outcomes) EXPECT_TRUE(outcome && outcome->verified && outcome->changed);
  EXPECT_NE(log.text().find("windows_system_settings_elevated_batch_started item_count=2 machine_item_count=1 "
                            "user_policy_item_count=1"),
            std::string::npos);

  // A helper that claims success for a value that reads back different.
  const ElevatedBatchRunner liar = [](std::span<const PlatformSystemSettingChangeRequest> batch) {
    std::vector<SettingOutcome> outcomes;
    for (const auto& request : batch)
      outcomes.push_back(PlatformSystemSettingChangeResult{request.desired_value, true, true});
    return std::expected<std::vector<SettingOutcome>, error::PlatformError>(std::move(outcomes));
  };
  const std::vector<PlatformSystemSettingChangeRequest> restore = {
      {"windows.services.disable-sysmain", integer(4), integer(3)}};
  outcomes = apply_windows_system_settings(machine_->api(), restore, liar);
  ASSERT_FALSE(outcomes->front());
  EXPECT_EQ(outcomes->front().error().diagnostic,
            "elevated system setting did not match the desired value during parent verification");
  EXPECT_EQ(outcomes->front().error().mutation_state, MutationState::MayHaveChanged);

  // A declined prompt cancels the whole list, the in-process changes too.
  const ElevatedBatchRunner declined = [](std::span<const PlatformSystemSettingChangeRequest>) {
    return std::expected<std::vector<SettingOutcome>, error::PlatformError>(std::unexpected(
        error::make_platform_error(PlatformErrorCode::UserCancelled, "Windows privileged process launch failed")));
  };
  const std::vector<PlatformSystemSettingChangeRequest> mixed = {
      {"windows.services.disable-sysmain", integer(4), integer(2)},
      {"windows.explorer.show-hidden-files", integer(1), integer(2)},
  };
  outcomes = apply_windows_system_settings(machine_->api(), mixed, declined);
  ASSERT_EQ(outcomes->size(), 2u);
  for (const auto& outcome : *outcomes) {
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().diagnostic, "system settings authorization was cancelled");
    EXPECT_EQ(outcome.error().code, PlatformErrorCode::UserCancelled);
  }
  EXPECT_EQ(stored(RegistryRoot::CurrentUser, kAdvanced, "Hidden")->data, api::registry_dword_data(1));

  // One answer for two elevated changes: both uncertain, the user change still made.
  const ElevatedBatchRunner short_answer = [](std::span<const PlatformSystemSettingChangeRequest>) {
    return std::expected<std::vector<SettingOutcome>, error::PlatformError>(std::vector<SettingOutcome>(1));
  };
  const std::vector<PlatformSystemSettingChangeRequest> three = {
      {"windows.services.disable-sysmain", integer(4), integer(2)},
      {"windows.network.disable-llmnr", missing(), integer(0)},
      {"windows.explorer.show-hidden-files", integer(1), integer(2)},
  };
  outcomes = apply_windows_system_settings(machine_->api(), three, short_answer);
  EXPECT_EQ((*outcomes)[0].error().diagnostic, "system settings helper returned an invalid result count");
  EXPECT_EQ((*outcomes)[1].error().mutation_state, MutationState::MayHaveChanged);
  EXPECT_TRUE((*outcomes)[2]);
}

TEST_F(SettingsAccess, TheHelperGateAppliesOnlyRowsThatNeedIt) {
  machine_->set_elevated(true);
  const std::vector<PlatformSystemSettingChangeRequest> requests = {
      {"windows.explorer.show-hidden-files", missing(), integer(1)},
      {"windows.example.not-in-table", missing(), integer(1)},
      {"Windows.Network.Disable-Llmnr", missing(), integer(0)},
      {"windows.network.disable-llmnr", missing(), integer(0)},
  };
  const auto outcomes = apply_elevated_system_setting_items(machine_->api(), requests);
  EXPECT_EQ(outcomes[0].error().diagnostic, "system setting does not require the elevated helper");
  EXPECT_EQ(outcomes[1].error().diagnostic, "system setting identifier is unsupported by the elevated helper");
  EXPECT_EQ(outcomes[2].error().code, PlatformErrorCode::Unsupported);
  EXPECT_TRUE(outcomes[3]);
  EXPECT_FALSE(stored(RegistryRoot::CurrentUser, kAdvanced, "Hidden"));
}

}  // namespace
}  // namespace quillmere::platform::windows::system_settings
