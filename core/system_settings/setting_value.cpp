#include "core/system_settings/setting_value.h"

#include "base/json/codec.h"

namespace quillmere::core::system_settings {

namespace el = platform::elevation;

PlatformSystemSettingValue to_platform_value(const CatalogValue& value) {
  switch (value.kind) {
    case CatalogValue::Kind::missing:
      return el::SettingMissing{};
    case CatalogValue::Kind::boolean:
      return el::SettingBoolean{value.flag};
    case CatalogValue::Kind::integer:
      return el::SettingInteger{value.number};
    case CatalogValue::Kind::text:
      return el::SettingText{std::string(value.string)};
  }
  return el::SettingMissing{};
}

std::string compact_value_text(const PlatformSystemSettingValue& value) {
  // Writing a value cannot fail: it holds no floating-point number.
  return base::json::write_json(value).value_or(std::string());
}

std::vector<std::string> system_settings_plan_item_labels(std::span<const PlanLabelSource> items) {
  std::vector<std::string> labels;
  labels.reserve(items.size());
  for (const auto& item : items) {
    labels.push_back(std::string(item.setting_id) + ":" +
                     (item.target == SystemSettingTargetState::optimized ? "optimized" : "default"));
  }
  return labels;
}

std::string_view target_log_name(SystemSettingTargetState target) noexcept {
  return target == SystemSettingTargetState::optimized ? "Optimized" : "Default";
}

}  // namespace quillmere::core::system_settings
