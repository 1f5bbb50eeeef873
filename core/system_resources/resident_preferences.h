#pragma once

// The resident monitor's preferences: whether it runs, how it shows itself, which metrics it
// shows in which order, how usage is coloured, and the network interface and volume the user
// picked. Older stored documents are brought up to the current layout in memory; the file itself
// changes only when the user saves.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "core/system_resources/readings.h"

namespace quillmere::core::system_resources {

inline constexpr std::uint32_t kResidentPreferencesSchema = 8;
inline constexpr std::size_t kMaxDisplayMetrics = 64;
inline constexpr std::size_t kMaxResidentSourceBytes = 1024;

enum class WindowsDisplayMode : std::uint8_t { tray, taskbar };
enum class TaskbarPosition : std::uint8_t { automatic, left, right };

struct DisplayMetric {
  MetricId id = MetricId::cpu;
  bool enabled = false;
  bool operator==(const DisplayMetric&) const = default;
};

struct ResidentPreferences {
  std::uint32_t schema_version = kResidentPreferencesSchema;
  std::uint64_t revision = 0;
  bool enabled = true;
  bool show_icon = true;
  WindowsDisplayMode windows_display_mode = WindowsDisplayMode::taskbar;
  TaskbarPosition taskbar_position = TaskbarPosition::automatic;
  bool taskbar_background = true;
  bool taskbar_compact = false;
  bool menu_bar_compact = false;
  bool usage_colors = true;
  std::uint8_t usage_warning_percent = 70;
  std::uint8_t usage_critical_percent = 90;
  std::vector<DisplayMetric> metrics{
      {MetricId::cpu, true}, {MetricId::memory, true}, {MetricId::disk, false}, {MetricId::network, false}};
  std::optional<std::string> network_interface;
  std::optional<std::string> disk_volume;
  bool operator==(const ResidentPreferences&) const = default;
};

// The first layout, which knew only whether the monitor ran and showed memory.
struct PreviousResidentPreferences {
  std::uint32_t schema_version = 1;
  bool enabled = true;
  bool show_memory = false;
};

ResidentPreferences default_resident_preferences();

// The record with its metrics normalised (first occurrence of each id kept in place, missing ids
// appended switched off in the order cpu, memory, disk, network), or "preferences_version" /
// "preferences_invalid".
std::expected<ResidentPreferences, std::string> check_resident_preferences_fields(ResidentPreferences preferences);

// A stored value of any earlier layout (1 to 8) as a checked record of the current one, or
// "preferences_version" / "preferences_invalid". The revision is kept as stored.
std::expected<ResidentPreferences, std::string> migrate_resident_preferences_document(nlohmann::json value);

}  // namespace quillmere::core::system_resources

namespace quillmere::base::json {

template <>
struct Enum<quillmere::core::system_resources::WindowsDisplayMode> {
  static constexpr std::string_view name = "WindowsDisplayMode";
  static constexpr std::array<std::string_view, 2> names{"tray", "taskbar"};
};
template <>
struct Enum<quillmere::core::system_resources::TaskbarPosition> {
  static constexpr std::string_view name = "TaskbarPosition";
  static constexpr std::array<std::string_view, 3> names{"auto", "left", "right"};
};
template <>
struct Record<quillmere::core::system_resources::DisplayMetric> {
  using T = quillmere::core::system_resources::DisplayMetric;
  static constexpr std::string_view name = "DisplayMetric";
  static constexpr auto fields = field_list(field("id", &T::id), field("enabled", &T::enabled));
};
template <>
struct Record<quillmere::core::system_resources::ResidentPreferences> {
  using T = quillmere::core::system_resources::ResidentPreferences;
  static constexpr std::string_view name = "ResidentPreferences";
  static constexpr auto fields = field_list(field("schemaVersion", &T::schema_version),
                                            field("revision", &T::revision),
                                            field("enabled", &T::enabled),
                                            field("showIcon", &T::show_icon),
                                            field("windowsDisplayMode", &T::windows_display_mode),
                                            field("taskbarPosition", &T::taskbar_position),
                                            field("taskbarBackground", &T::taskbar_background),
                                            field("taskbarCompact", &T::taskbar_compact),
                                            field("menuBarCompact", &T::menu_bar_compact),
                                            field("usageColors", &T::usage_colors),
                                            field("usageWarningPercent", &T::usage_warning_percent),
                                            field("usageCriticalPercent", &T::usage_critical_percent),
                                            field("metrics", &T::metrics),
                                            field("networkInterface", &T::network_interface),
                                            field("diskVolume", &T::disk_volume));
};
template <>
struct Record<quillmere::core::system_resources::PreviousResidentPreferences> {
  using T = quillmere::core::system_resources::PreviousResidentPreferences;
  static constexpr std::string_view name = "Previous";
  static constexpr auto fields = field_list(field("schemaVersion", &T::schema_version), field("enabled", &T::enabled),
                                            field("showMemory", &T::show_memory));
};

}  // namespace quillmere::base::json
