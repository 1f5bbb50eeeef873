#pragma once

// The values and enumerations of the system settings feature: the constant
// form of a catalog value, its conversion to the platform's value, the value
// texts the revision and the plan identity are made from, and the JSON names
// of the enumerations.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "core/history/records.h"
#include "core/history/system_optimization_details.h"
#include "platform/elevation/settings_helper_message.h"

namespace quillmere::core::system_settings {

using history::SystemSettingChangeOutcome;
using platform::elevation::PlatformSystemSettingChangeRequest;
using platform::elevation::PlatformSystemSettingChangeResult;
using platform::elevation::PlatformSystemSettingValue;

// A catalog value as constant data: missing, boolean, integer or text.
struct CatalogValue {
  enum class Kind : std::uint8_t { missing, boolean, integer, text };
  Kind kind = Kind::missing;
  bool flag = false;
  std::int64_t number = 0;
  std::string_view string;

  static constexpr CatalogValue missing() { return {}; }
  static constexpr CatalogValue boolean(bool value) { return {Kind::boolean, value, 0, {}}; }
  static constexpr CatalogValue integer(std::int64_t value) { return {Kind::integer, false, value, {}}; }
  static constexpr CatalogValue text(std::string_view value) { return {Kind::text, false, 0, value}; }
};

[[nodiscard]] PlatformSystemSettingValue to_platform_value(const CatalogValue& value);

// No spaces or line breaks: the form the catalog revision is digested from.
[[nodiscard]] std::string compact_value_text(const PlatformSystemSettingValue& value);

enum class SystemSettingDiagnostic : std::uint8_t { accessDenied, invalidData, unsupported, stateUnavailable };
enum class SystemSettingStatus : std::uint8_t { recommended, optimized, unavailable };
enum class SystemSettingTargetState : std::uint8_t { optimized, default_ };
enum class SystemSettingSkipReason : std::uint8_t {
  alreadyOptimized,
  alreadyDefault,
  catalogExpired,
  settingChanged,
  settingMissing,
  stateUnavailable,
  unsupported,
};
// What became of one setting of a change. The history records it under the same name
// (`history_item_status`); only the history also knows a change a stopped run never reached.
enum class SystemSettingChangeStatus : std::uint8_t { changed, unchanged, failed };
[[nodiscard]] constexpr history::HistoryItemStatus history_item_status(SystemSettingChangeStatus status) noexcept {
  switch (status) {
    case SystemSettingChangeStatus::changed:
      return history::HistoryItemStatus::changed;
    case SystemSettingChangeStatus::unchanged:
      return history::HistoryItemStatus::unchanged;
    case SystemSettingChangeStatus::failed:
      break;
  }
  return history::HistoryItemStatus::failed;
}

// The id, a colon and "optimized" or "default", per item in order.
struct PlanLabelSource {
  std::string_view setting_id;
  SystemSettingTargetState target = SystemSettingTargetState::optimized;
};
[[nodiscard]] std::vector<std::string> system_settings_plan_item_labels(std::span<const PlanLabelSource> items);

// "Optimized" / "Default" in log lines.
[[nodiscard]] std::string_view target_log_name(SystemSettingTargetState target) noexcept;

}  // namespace quillmere::core::system_settings

namespace quillmere::base::json {

template <>
struct Enum<core::system_settings::SystemSettingDiagnostic> {
  static constexpr std::string_view name = "SystemSettingDiagnostic";
  static constexpr std::array<std::string_view, 4> names{"accessDenied", "invalidData", "unsupported",
                                                         "stateUnavailable"};
};
template <>
struct Enum<core::system_settings::SystemSettingStatus> {
  static constexpr std::string_view name = "SystemSettingStatus";
  static constexpr std::array<std::string_view, 3> names{"recommended", "optimized", "unavailable"};
};
template <>
struct Enum<core::system_settings::SystemSettingTargetState> {
  static constexpr std::string_view name = "SystemSettingTargetState";
  static constexpr std::array<std::string_view, 2> names{"optimized", "default"};
};
template <>
struct Enum<core::system_settings::SystemSettingChangeStatus> {
  static constexpr std::string_view name = "SystemSettingChangeStatus";
  static constexpr std::array<std::string_view, 3> names{"changed", "unchanged", "failed"};
};
template <>
struct Enum<core::system_settings::SystemSettingSkipReason> {
  static constexpr std::string_view name = "SystemSettingSkipReason";
  static constexpr std::array<std::string_view, 7> names{"alreadyOptimized", "alreadyDefault", "catalogExpired",
                                                         "settingChanged",   "settingMissing", "stateUnavailable",
                                                         "unsupported"};
};
}  // namespace quillmere::base::json
