#pragma once

// The recommended Windows settings: for each, its category, risk, whether it
// belongs to the one-click set, whether a change needs a restart or the
// elevated helper, and its default, optimized and restore values. The order
// of the rows is the order of every catalog and of its revision text.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/system_settings/setting_value.h"

namespace quillmere::core::system_settings {

enum class SystemSettingCategory : std::uint8_t { performance, productivity, privacy, storage, gaming, appearance };
enum class SystemSettingRiskLevel : std::uint8_t { standard, caution, high };
enum class SystemSettingSelectionKind : std::uint8_t { oneClick, custom };

struct SystemSettingCatalogEntry {
  std::string_view setting_id;
  // Written on a restore without a recorded original; the default value otherwise.
  std::optional<CatalogValue> restore_value;
  // In effect while nothing is stored; `missing` when absence is the default.
  CatalogValue default_value;
  CatalogValue optimized_value;
  SystemSettingCategory category = SystemSettingCategory::performance;
  SystemSettingRiskLevel risk_level = SystemSettingRiskLevel::standard;
  SystemSettingSelectionKind selection_kind = SystemSettingSelectionKind::custom;
  bool requires_restart = false;
  bool requires_elevation = false;
};

[[nodiscard]] std::span<const SystemSettingCatalogEntry> system_setting_catalog() noexcept;
[[nodiscard]] const SystemSettingCatalogEntry* find_catalog_entry(std::string_view setting_id) noexcept;

// Settings that switch off a protection of the system. They are never in a
// proposed set, and the page asks for them by name before they are applied.
[[nodiscard]] bool weakens_security(std::string_view setting_id) noexcept;

}  // namespace quillmere::core::system_settings
