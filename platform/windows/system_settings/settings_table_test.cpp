#include "platform/windows/system_settings/settings_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace quillmere::platform::windows::system_settings {
namespace {

TEST(WindowsSettingsTable, HasTheCountsOfItsTranscription) {
  const auto rows = windows_system_setting_definitions();
  ASSERT_EQ(rows.size(), 152u);
  std::set<std::string_view> ids;
  std::size_t text = 0, component = 0, any = 0, at_least = 0, before = 0, between = 0, machine = 0, elevated = 0;
  std::set<std::string_view> user_policy;
  for (const auto& row : rows) {
    EXPECT_TRUE(ids.insert(row.id).second) << row.id;
    EXPECT_TRUE(row.id.starts_with("windows.")) << row.id;
    text += row.text_value ? 1 : 0;
    component += row.requires_component ? 1 : 0;
    any += std::holds_alternative<AnyBuild>(row.build_range) ? 1 : 0;
    at_least += std::holds_alternative<BuildAtLeast>(row.build_range) ? 1 : 0;
    before += std::holds_alternative<BuildBefore>(row.build_range) ? 1 : 0;
    between += std::holds_alternative<BuildBetween>(row.build_range) ? 1 : 0;
    machine += row.machine_scope ? 1 : 0;
    elevated += row.requires_elevation ? 1 : 0;
    // Machine-wide values are always written by the helper.
    if (row.machine_scope) {
      EXPECT_TRUE(row.requires_elevation) << row.id;
    }
    if (row.requires_elevation && !row.machine_scope) user_policy.insert(row.id);
    if (row.requires_component) {
      EXPECT_TRUE(row.key_path.starts_with("SYSTEM\\CurrentControlSet\\Services\\")) << row.id;
    }
  }
  EXPECT_EQ(text, 11u);
  EXPECT_EQ(component, 11u);
  EXPECT_EQ(any, 129u);
  EXPECT_EQ(at_least, 19u);
  EXPECT_EQ(before, 2u);
  EXPECT_EQ(between, 2u);
  EXPECT_EQ(machine, 66u);
  EXPECT_EQ(elevated, 69u);
  EXPECT_EQ(user_policy,
            (std::set<std::string_view>{"windows.explorer.confirm-file-delete", "windows.security.disable-autorun",
                                        "windows.office.disable-optional-telemetry"}));
  // The special rows.
  EXPECT_EQ(find_windows_system_setting("windows.explorer.classic-context-menu")->tree_key_path,
            "Software\\Classes\\CLSID\\{86ca1aa0-34aa-4e8b-a509-50c905bae2a2}");
  EXPECT_EQ(find_windows_system_setting("windows.explorer.classic-context-menu")->value_name, "");
  EXPECT_EQ(find_windows_system_setting("windows.gaming.optimize-windowed-games")->composite_field,
            "SwapEffectUpgradeEnable");
  EXPECT_EQ(find_windows_system_setting("Windows.Services.Disable-Sysmain"), nullptr);
}

TEST(WindowsSettingsTable, BuildRangesCompareAsTheirBoundsSay) {
  struct Case {
    std::string_view id;
    WindowsBuild build;
    bool available;
  };
  const Case cases[] = {
      {"windows.taskbar.hide-weather", {true, 21999}, true},
      {"windows.taskbar.hide-weather", {true, 22000}, false},
      {"windows.taskbar.hide-copilot", {true, 22621}, true},
      {"windows.taskbar.hide-copilot", {true, 26099}, true},
      {"windows.taskbar.hide-copilot", {true, 26100}, false},
      {"windows.taskbar.hide-search", {true, 26100}, false},
      {"windows.taskbar.hide-widgets", {true, 26100}, false},
      {"windows.taskbar.hide-search-policy", {true, 26100}, true},
      {"windows.taskbar.disable-widgets-board", {true, 26100}, true},
      {"windows.explorer.compact-mode", {false, 0}, false},
      {"windows.explorer.show-file-extensions", {false, 0}, true},
  };
  for (const auto& c : cases) {
    const auto* row = find_windows_system_setting(c.id);
    ASSERT_NE(row, nullptr) << c.id;
    EXPECT_EQ(setting_available_on_build(row->build_range, c.build), c.available) << c.id << " " << c.build.number;
  }
}

TEST(WindowsSettingsTable, BuildNumberTextParsesOnlyAsDigits) {
  EXPECT_EQ(parse_windows_build_number("+26100"), 26100u);
  EXPECT_EQ(parse_windows_build_number("22631"), 22631u);
  EXPECT_EQ(parse_windows_build_number("22631 "), std::nullopt);
  EXPECT_EQ(parse_windows_build_number(""), std::nullopt);
  EXPECT_EQ(parse_windows_build_number("+"), std::nullopt);
  EXPECT_EQ(parse_windows_build_number("4294967296"), std::nullopt);
  EXPECT_EQ(parse_windows_build_number("-1"), std::nullopt);
}

}  // namespace
}  // namespace quillmere::platform::windows::system_settings
