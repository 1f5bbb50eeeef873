#include "core/system_resources/display/taskbar_text.h"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <cmath>

namespace quillmere::core::system_resources::display {

namespace {

constexpr std::string_view kUpArrow = "\u2191";
constexpr std::string_view kDownArrow = "\u2193";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_space(text[at])) ++at;
    const auto start = at;
    while (at < text.size() && !is_space(text[at])) ++at;
    if (at > start) out.push_back(text.substr(start, at - start));
  }
  return out;
}

std::string collapse_spaces(std::string_view text) {
  std::string out;
  for (const auto token : tokens(text)) {
    if (!out.empty()) out += ' ';
    out += token;
  }
  return out;
}

// The first UTF-8 character of a unit ("KB/s" → "K").
std::string first_character(std::string_view text) {
  if (text.empty()) return {};
  std::size_t length = 1;
  while (length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) ++length;
  return std::string(text.substr(0, length));
}

}  // namespace

bool is_light_text(Rgb text) { return int{text.red} + text.green + text.blue > 384; }

DisplayTheme theme_from_facts(const ThemeFacts& facts) {
  const std::uint32_t dpi = facts.dpi < 97 ? 96 : facts.dpi;
  DisplayTheme theme;
  theme.icon_size = std::clamp<std::uint32_t>(dpi / 6, 16, 64);
  if (facts.high_contrast_text) {
    theme.text_colour = *facts.high_contrast_text;
  } else {
    theme.text_colour = facts.light_theme.value_or(false) ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
  }
  return theme;
}

Rgb resolve_text_colour(TextColour colour, Rgb text) {
  const bool light = is_light_text(text);
  switch (colour) {
    case TextColour::normal:
    case TextColour::text:
      return text;
    case TextColour::warning:
      return light ? Rgb{255, 190, 92} : Rgb{166, 77, 0};
    case TextColour::critical:
      return light ? Rgb{255, 112, 117} : Rgb{194, 34, 42};
    case TextColour::upload:
      return {255, 69, 58};
    case TextColour::download:
      return {10, 132, 255};
  }
  return text;
}

SplitLine split_network_line(std::string_view line) {
  while (true) {
    if (line.starts_with(kUpArrow)) {
      line.remove_prefix(kUpArrow.size());
    } else if (line.starts_with(kDownArrow)) {
      line.remove_prefix(kDownArrow.size());
    } else {
      break;
    }
  }
  const auto parts = tokens(line);
  SplitLine out{std::string(kNoValue), {}};
  if (parts.empty()) return out;
  double number = 0;
  const auto token = parts[0];
  const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), number);
  if (error != std::errc{} || end != token.data() + token.size() || !std::isfinite(number) || number < 0) return out;
  if (number >= 100) {
    out.number = fmt::format("{:.0f}", number);
  } else {
    out.number = fmt::format("{:.1f}", number);
    if (out.number.ends_with(".0")) out.number.resize(out.number.size() - 2);
  }
  if (parts.size() > 1) out.unit = std::string(parts[1]);
  return out;
}

std::vector<TaskbarItem> build_taskbar_items(std::span<const DisplayEntry> entries, std::uint32_t dpi, bool compact) {
  const DisplayEntry* download = nullptr;
  for (const auto& entry : entries) {
    if (entry.kind == DisplayKind::Download) {
      download = &entry;
      break;
    }
  }
  std::vector<TaskbarItem> items;
  for (const auto& entry : entries) {
    TaskbarItem item;
    item.compact = compact;
    item.level = entry.level;
    item.kind = entry.kind;
    switch (entry.kind) {
      case DisplayKind::Logo:
      case DisplayKind::Download:
        continue;
      case DisplayKind::Cpu:
      case DisplayKind::Memory:
      case DisplayKind::Disk:
        item.primary = entry.kind == DisplayKind::Cpu ? "CPU" : entry.kind == DisplayKind::Memory ? "MEM" : "DISK";
        item.secondary = entry.value == kNoValue ? entry.value : entry.value + "%";
        item.width = static_cast<std::uint32_t>(scaled(compact ? 34 : 38, dpi));
        break;
      case DisplayKind::Upload: {
        item.primary = collapse_spaces(entry.line);
        item.secondary = download ? collapse_spaces(download->line) : fmt::format("{} {}", kDownArrow, kNoValue);
        auto up = split_network_line(item.primary);
        auto down = split_network_line(item.secondary);
        if (compact) {
          up.unit = first_character(up.unit);
          down.unit = first_character(down.unit);
        }
        item.network = NetworkParts{up.number, up.unit, down.number, down.unit};
        item.width = static_cast<std::uint32_t>(scaled(compact ? 55 : 81, dpi));
        break;
      }
    }
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<TaskbarLayout> layout_taskbar_items(std::span<const TaskbarItem> items, Rect taskbar, std::uint32_t dpi) {
  const std::int32_t width = taskbar.right - taskbar.left;
  const std::int32_t height = taskbar.bottom - taskbar.top;
  const auto gap = static_cast<std::int32_t>(dpi / 24);
  std::int32_t row = scaled(36, dpi);
  const std::int32_t column = std::min(scaled(112, dpi), width - 2 * gap);
  if (items.empty()) return std::nullopt;
  TaskbarLayout layout;
  layout.vertical = width < height;
  if (!layout.vertical) {
    row = std::min(row, height - gap);
    if (row < scaled(24, dpi)) return std::nullopt;
    std::int32_t x = 0;
    for (const auto& item : items) {
      const auto right = x + static_cast<std::int32_t>(item.width);
      layout.rects.push_back({x, 0, right, row});
      x = right;
    }
  } else {
    if (column < scaled(48, dpi)) return std::nullopt;
    std::int32_t y = 0;
    for (const auto& item : items) {
      const auto h = item.network ? 2 * row : row;
      layout.rects.push_back({0, y, column, y + h});
      y += h;
    }
  }
  for (const auto& rect : layout.rects) {
    layout.width = std::max(layout.width, rect.right);
    layout.height = std::max(layout.height, rect.bottom);
  }
  return layout;
}

std::vector<TextRun> layout_taskbar_text(std::span<const TaskbarItem> items, const TaskbarLayout& layout,
                                         std::uint32_t dpi) {
  std::vector<TextRun> runs;
  const auto count = std::min(items.size(), layout.rects.size());
  const auto d = [dpi](std::int32_t k) { return scaled(k, dpi); };
  for (std::size_t index = 0; index < count; ++index) {
    const auto& item = items[index];
    const auto [l, t, r, b] = layout.rects[index];
    if (!item.network) {
      const auto inset = item.compact ? d(1) : d(3);
      const auto middle = t + (b - t) / 2;
      runs.push_back({{l + inset, t, r - inset, middle}, item.primary, TextColour::text, TextAlign::centre, 0});
      runs.push_back(
          {{l + inset, middle, r - inset, b}, item.secondary, level_colour(item.level), TextAlign::centre, 1});
      continue;
    }
    const auto& parts = *item.network;
    for (std::int32_t j = 0; j < 2; ++j) {
      const auto top = t + (b - t) * j / 2;
      const auto bottom = t + (b - t) * (j + 1) / 2;
      const std::string_view arrow = j == 0 ? kUpArrow : kDownArrow;
      const auto arrow_colour = j == 0 ? TextColour::upload : TextColour::download;
      const std::string_view number = j == 0 ? parts.upload_number : parts.download_number;
      const std::string_view unit = j == 0 ? parts.upload_unit : parts.download_unit;
      if (layout.vertical) {
        const auto middle = top + (bottom - top) / 2;
        runs.push_back({{l + d(3), top, l + d(13), middle}, arrow, arrow_colour, TextAlign::leading, 1});
        runs.push_back({{l + d(13), top, r - d(3), middle}, number, TextColour::text, TextAlign::trailing, 1});
        runs.push_back({{l + d(3), middle, r - d(3), bottom}, unit, TextColour::text, TextAlign::trailing, 1});
      } else {
        const auto inset = item.compact ? d(1) : d(3);
        const auto unit_width = item.compact ? d(12) : d(33);
        const auto gap = item.compact ? d(1) : d(2);
        runs.push_back({{l + inset, top, l + inset + d(10), bottom}, arrow, arrow_colour, TextAlign::leading, 1});
        runs.push_back({{l + inset + d(10), top, r - inset - unit_width - gap, bottom},
                        number,
                        TextColour::text,
                        TextAlign::trailing,
                        1});
        runs.push_back(
            {{r - inset - unit_width, top, r - inset, bottom}, unit, TextColour::text, TextAlign::leading, 1});
      }
    }
  }
  return runs;
}

}  // namespace quillmere::core::system_resources::display
