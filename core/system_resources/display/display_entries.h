#pragma once

// What the resident monitor shows outside its windows: one entry per display line (a tray icon
// or a piece of taskbar text), built from the preferences, the latest reading and the interface
// labels, with the number forms every surface shares. Pure: no state, no failure.

#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/system_resources/resident_preferences.h"

namespace quillmere::core::system_resources::display {

// Values are stable: they index icon tables and are written into logs.
enum class DisplayKind : std::uint8_t { Logo = 0, Cpu = 1, Memory = 2, Upload = 3, Download = 4, Disk = 5 };
inline constexpr std::array<DisplayKind, 6> kAllDisplayKinds{DisplayKind::Logo,     DisplayKind::Cpu,
                                                             DisplayKind::Memory,   DisplayKind::Upload,
                                                             DisplayKind::Download, DisplayKind::Disk};

enum class UsageLevel : std::uint8_t { normal = 0, warning = 1, critical = 2 };

// The tray icon id of a kind ("resident", "resident-cpu", ...).
std::string_view tray_icon_id(DisplayKind kind);
// The icon's top line for a kind ("C", "M", "↑", "↓", "D"; empty for the logo).
std::string_view display_glyph(DisplayKind kind);
// The metric the tray panel opens on when the kind's icon is clicked (none for the logo).
std::optional<MetricId> panel_metric(DisplayKind kind);

struct DisplayEntry {
  std::string glyph;    // icon top line
  std::string value;    // icon bottom line: digits, compact rate or "—"
  std::string line;     // fixed-width one-line form for the taskbar
  std::string tooltip;  // one tooltip line
  bool has_percent = false;
  std::uint8_t percent = 0;
  UsageLevel level = UsageLevel::normal;
  DisplayKind kind = DisplayKind::Cpu;
  bool operator==(const DisplayEntry&) const = default;
};

inline constexpr std::string_view kNoValue = "\u2014";

// The text at "/systemStatus/<key>" of a label document; "—" when it is missing or not a string.
std::string system_status_label(const nlohmann::json& labels, std::string_view key);

// Sizes and rates in 1024 steps with one decimal ("7.9 GB", "512.0 B").
std::string format_size(std::uint64_t bytes);
// The whole percentage shown for a value: limited to 0..100, rounded half away from zero.
std::uint8_t display_percent(double value);
// A rate for an icon: the number (no decimals, at most 999) and the unit letter ("B", "K", ...).
struct CompactRate {
  std::string number;
  std::string unit;
};
CompactRate format_rate_compact(double bytes_per_second);
// A rate for a tooltip ("1.5 KB"), uncapped.
std::string format_rate_long(double bytes_per_second);
// A rate for the taskbar, 11 characters wide ("  1.5 KB/s").
std::string format_rate_padded(double bytes_per_second);

std::vector<DisplayEntry> build_display_entries(const ResidentPreferences& preferences,
                                                const MonitoringReading& reading, const nlohmann::json& labels);

// Usage colours with hysteresis: a value leaves a level only once it falls three points below
// the level's threshold, so a reading that hovers at a threshold does not flicker.
struct UsageLevelMemory {
  std::map<DisplayKind, UsageLevel> levels;
  std::uint8_t colours_active = 2;  // 2 before the first assignment, so it always resets
  std::uint8_t warning_percent = 0;
  std::uint8_t critical_percent = 0;
  std::optional<std::string> disk_volume;
};

UsageLevel next_usage_level(std::uint8_t percent, bool has_percent, UsageLevel previous, std::uint8_t warning,
                            std::uint8_t critical);

// Sets the level of every entry and remembers what it needs for the next call. Thresholds,
// the colour switch or an empty memory start all levels afresh; a change of the disk volume starts
// the disk entry afresh.
void assign_usage_levels(std::vector<DisplayEntry>& entries, const ResidentPreferences& preferences,
                         const std::optional<std::string>& disk_volume_id, UsageLevelMemory& memory);

}  // namespace quillmere::core::system_resources::display
