#include "core/system_settings/catalog.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/windows/system_settings/settings_table.h"

namespace quillmere::core::system_settings {
namespace {

TEST(SystemSettingCatalog, HasTheCountsOfItsTranscription) {
  const auto catalog = system_setting_catalog();
  ASSERT_EQ(catalog.size(), 152u);
  std::map<SystemSettingCategory, int> categories;
  std::map<SystemSettingRiskLevel, int> risks;
  int one_click = 0, restart = 0, elevated = 0, restore = 0;
  std::set<std::string_view> ids;
  for (const auto& entry : catalog) {
    EXPECT_TRUE(ids.insert(entry.setting_id).second) << entry.setting_id;
    ++categories[entry.category];
    ++risks[entry.risk_level];
    one_click += entry.selection_kind == SystemSettingSelectionKind::oneClick ? 1 : 0;
    restart += entry.requires_restart ? 1 : 0;
    elevated += entry.requires_elevation ? 1 : 0;
    restore += entry.restore_value ? 1 : 0;
  }
  using C = SystemSettingCategory;
  EXPECT_EQ(categories[C::privacy], 60);
  EXPECT_EQ(categories[C::productivity], 40);
  EXPECT_EQ(categories[C::performance], 16);
  EXPECT_EQ(categories[C::gaming], 16);
  EXPECT_EQ(categories[C::appearance], 14);
  EXPECT_EQ(categories[C::storage], 6);
  EXPECT_EQ(risks[SystemSettingRiskLevel::standard], 140);
  EXPECT_EQ(risks[SystemSettingRiskLevel::caution], 6);
  EXPECT_EQ(risks[SystemSettingRiskLevel::high], 6);
  EXPECT_EQ(one_click, 41);
  EXPECT_EQ(restart, 90);
  EXPECT_EQ(restore, 4);
  // 66 machine-wide settings and the three per-user policy values: every
  // setting the helper writes, so that a reading never contradicts its row.
  EXPECT_EQ(elevated, 69);
}

TEST(SystemSettingCatalog, JoinsTheWindowsTableByIdWithTheSameElevation) {
  namespace win = platform::windows::system_settings;
  std::set<std::string_view> table_ids;
  for (const auto& row : win::windows_system_setting_definitions()) {
    table_ids.insert(row.id);
    const auto* entry = find_catalog_entry(row.id);
    ASSERT_NE(entry, nullptr) << row.id;
    EXPECT_EQ(entry->requires_elevation, row.requires_elevation) << row.id;
    // A string row takes texts, a DWORD row integers (the shortcut row presents a boolean).
    if (row.id != "windows.explorer.hide-shortcut-arrows" &&
        entry->optimized_value.kind != CatalogValue::Kind::missing) {
      EXPECT_EQ(entry->optimized_value.kind, row.text_value ? CatalogValue::Kind::text : CatalogValue::Kind::integer)
          << row.id;
    }
  }
  EXPECT_EQ(table_ids.size(), system_setting_catalog().size());
}

TEST(SystemSettingCatalog, SecurityWeakeningSettingsAreNeverOneClick) {
  int weakening = 0;
  for (const auto& entry : system_setting_catalog()) {
    if (!weakens_security(entry.setting_id)) continue;
    ++weakening;
    EXPECT_EQ(entry.selection_kind, SystemSettingSelectionKind::custom) << entry.setting_id;
  }
  EXPECT_EQ(weakening, 7);
}

}  // namespace
}  // namespace quillmere::core::system_settings
