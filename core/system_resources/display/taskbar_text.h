#pragma once

// The look of the monitor's figures outside its windows: the theme (icon size and text colour),
// the usage colours, and the taskbar text as items, their rectangles and the text runs inside
// them. Everything here is arithmetic on given values; reading the desktop's theme and drawing
// belong to the platform side.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/system_resources/display/display_entries.h"

namespace quillmere::core::system_resources::display {

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  bool operator==(const Rgb&) const = default;
};

struct DisplayTheme {
  std::uint32_t icon_size = 16;
  Rgb text_colour{255, 255, 255};
  bool operator==(const DisplayTheme&) const = default;
};

// What the desktop tells about itself; every member may be unknown.
struct ThemeFacts {
  std::uint32_t dpi = 0;                  // 0 when the shell gives none
  std::optional<Rgb> high_contrast_text;  // set only while high contrast is on
  std::optional<bool> light_theme;        // none when unreadable
};

// d < 97 counts as 96; the icon is d/6 pixels, limited to 16..64. High contrast uses its own
// text colour; a light theme black text, anything else white.
DisplayTheme theme_from_facts(const ThemeFacts& facts);

// Light text (red + green + blue above 384) takes the brighter usage colours.
bool is_light_text(Rgb text);

enum class TextColour : std::uint8_t { normal = 0, warning = 1, critical = 2, text = 3, upload = 4, download = 5 };
Rgb resolve_text_colour(TextColour colour, Rgb text);
inline TextColour level_colour(UsageLevel level) { return static_cast<TextColour>(level); }

// k·d: ⌊k × d / 96⌋ in integer arithmetic.
constexpr std::int32_t scaled(std::int32_t k, std::uint32_t dpi) {
  return static_cast<std::int32_t>((static_cast<std::int64_t>(k) * dpi) / 96);
}

struct NetworkParts {
  std::string upload_number;
  std::string upload_unit;
  std::string download_number;
  std::string download_unit;
  bool operator==(const NetworkParts&) const = default;
};

struct TaskbarItem {
  std::string primary;
  std::string secondary;
  std::optional<NetworkParts> network;
  std::uint32_t width = 0;
  bool compact = false;
  UsageLevel level = UsageLevel::normal;
  DisplayKind kind = DisplayKind::Cpu;
  bool operator==(const TaskbarItem&) const = default;
};

struct SplitLine {
  std::string number;
  std::string unit;
  bool operator==(const SplitLine&) const = default;
};
// "↑  1.5 KB/s" → ("1.5", "KB/s"); a line without a number → ("—", "").
SplitLine split_network_line(std::string_view line);

// One item per entry except download entries, which join the upload item.
std::vector<TaskbarItem> build_taskbar_items(std::span<const DisplayEntry> entries, std::uint32_t dpi, bool compact);

struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const Rect&) const = default;
};

struct TaskbarLayout {
  std::vector<Rect> rects;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool vertical = false;
};

// Fails when there is nothing to lay out or the taskbar is too small for a row or column.
std::optional<TaskbarLayout> layout_taskbar_items(std::span<const TaskbarItem> items, Rect taskbar, std::uint32_t dpi);

enum class TextAlign : std::uint8_t { leading = 0, centre = 1, trailing = 2 };

struct TextRun {
  Rect rect;
  std::string_view text;  // borrowed from the item
  TextColour colour = TextColour::text;
  TextAlign align = TextAlign::leading;
  std::uint8_t font = 0;
};

std::vector<TextRun> layout_taskbar_text(std::span<const TaskbarItem> items, const TaskbarLayout& layout,
                                         std::uint32_t dpi);

}  // namespace quillmere::core::system_resources::display
