#include "platform/windows/taskbar/slot_geometry.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace quillmere::platform::windows::taskbar {

namespace {

Bounds transposed(const Bounds& r) { return {r.top, r.left, r.bottom, r.right}; }

// Taller than wide, measured without overflowing for any rectangle.
bool is_vertical(const Bounds& r) { return std::int64_t{r.bottom} - r.top > std::int64_t{r.right} - r.left; }

bool ascii_equal_ignoring_case(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; };
  return std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

bool checked_add(std::int64_t value, std::int32_t& out) {
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  out = static_cast<std::int32_t>(value);
  return true;
}

}  // namespace

std::string_view layout_kind_name(TaskbarLayoutKind kind) {
  static constexpr std::array<std::string_view, 4> kNames{"Windows10", "Windows11Centered", "Windows11LeftAligned",
                                                          "Unknown"};
  return kNames[static_cast<std::size_t>(kind)];
}

TaskbarLayoutKind layout_kind_from(std::u16string_view build_text, std::optional<std::uint32_t> alignment,
                                   bool alignment_unreadable) {
  build_text = build_text.substr(0, std::min(build_text.find(u'\0'), build_text.size()));
  if (build_text.starts_with(u'+')) build_text.remove_prefix(1);
  if (build_text.empty()) return TaskbarLayoutKind::unknown;
  std::uint64_t build = 0;
  for (const char16_t c : build_text) {
    if (c < u'0' || c > u'9') return TaskbarLayoutKind::unknown;
    build = build * 10 + static_cast<std::uint64_t>(c - u'0');
    if (build > std::numeric_limits<std::uint32_t>::max()) return TaskbarLayoutKind::unknown;
  }
  if (build < 10240) return TaskbarLayoutKind::unknown;
  if (build <= 21999) return TaskbarLayoutKind::windows10;
  if (alignment_unreadable) return TaskbarLayoutKind::unknown;
  if (!alignment || *alignment == 1) return TaskbarLayoutKind::windows11_centered;
  if (*alignment == 0) return TaskbarLayoutKind::windows11_left_aligned;
  return TaskbarLayoutKind::unknown;
}

bool covers_monitor(const Bounds& window, const Bounds& monitor, bool framed, bool maximized) {
  if (monitor.width() <= 0 || monitor.height() <= 0) return false;
  const bool covers = window.left <= monitor.left && window.top <= monitor.top && window.right >= monitor.right &&
                      window.bottom >= monitor.bottom;
  if (!framed) return covers;
  // A maximised window with a frame leaves the taskbar visible.
  if (maximized) return false;
  return window == monitor;
}

bool is_start_menu_shell_window(std::u16string_view class_name, std::u16string_view file_name, bool under_system_apps) {
  return under_system_apps && class_name == u"Windows.UI.Core.CoreWindow" &&
         (ascii_equal_ignoring_case(file_name, u"StartMenuExperienceHost.exe") ||
          ascii_equal_ignoring_case(file_name, u"SearchHost.exe"));
}

std::optional<Bounds> find_free_taskbar_slot(const Bounds& band, std::span<const Bounds> obstacles, std::int32_t width,
                                             std::int32_t height, std::int32_t gap, bool right_edge, bool fit_only) {
  if (is_vertical(band)) {
    std::vector<Bounds> turned;
    turned.reserve(obstacles.size());
    for (const Bounds& o : obstacles) turned.push_back(transposed(o));
    const auto found = find_free_taskbar_slot(transposed(band), turned, height, width, gap, right_edge, fit_only);
    if (!found) return std::nullopt;
    return transposed(*found);
  }
  if (std::int64_t{band.bottom} - band.top < height || width < 1 || height < 1) return std::nullopt;
  // 64-bit throughout: gaps and obstacles come from other programs' windows.
  using Run = std::pair<std::int64_t, std::int64_t>;
  std::vector<Run> occupied;
  for (const Bounds& o : obstacles) {
    if (!(o.bottom > band.top && o.top < band.bottom) || o.width() <= 0) continue;
    const std::int64_t start = std::max<std::int64_t>(std::int64_t{o.left} - gap, band.left);
    const std::int64_t end = std::min<std::int64_t>(std::int64_t{o.right} + gap, band.right);
    if (start < end) occupied.emplace_back(start, end);
  }
  std::ranges::sort(occupied);
  occupied.emplace_back(std::int64_t{band.right} - gap, band.right);
  std::optional<Run> chosen;
  std::int64_t cursor = std::int64_t{band.left} + gap;
  for (const auto& [start, end] : occupied) {
    if (start > cursor) {
      const Run run{cursor, start};
      const bool fits = start - cursor >= width;
      if (!right_edge) {
        if (!fit_only || fits) {
          chosen = run;
          break;
        }
      } else if (!fit_only || fits) {
        chosen = run;
      }
    }
    cursor = std::max(cursor, end);
  }
  if (!chosen || chosen->second - chosen->first < width) return std::nullopt;
  const std::int64_t x = right_edge ? chosen->second - width : chosen->first;
  const auto y = static_cast<std::int32_t>(band.top + (std::int64_t{band.bottom} - band.top - height) / 2);
  return Bounds{static_cast<std::int32_t>(x), y, static_cast<std::int32_t>(x + width), y + height};
}

std::optional<BandSplit> split_band_for_slot(const Bounds& band, std::int32_t width, std::int32_t height,
                                             std::int32_t gap, bool right_edge) {
  if (is_vertical(band)) {
    const auto split = split_band_for_slot(transposed(band), height, width, gap, right_edge);
    if (!split) return std::nullopt;
    return BandSplit{transposed(split->list), transposed(split->slot)};
  }
  const std::int64_t band_width = std::int64_t{band.right} - band.left;
  const std::int64_t band_height = std::int64_t{band.bottom} - band.top;
  if (band_height < height || gap <= 0 || height <= 0 || width <= 0) return std::nullopt;
  const std::int64_t need = std::int64_t{width} + 2 * std::int64_t{gap};
  if (band_width - need < std::max(band_height + 1, 12 * std::int64_t{gap})) return std::nullopt;
  BandSplit split;
  std::int32_t slot_left = 0;
  if (right_edge) {
    std::int32_t list_right = 0;
    if (!checked_add(std::int64_t{band.right} - need, list_right) ||
        !checked_add(std::int64_t{list_right} + gap, slot_left)) {
      return std::nullopt;
    }
    split.list = {band.left, band.top, list_right, band.bottom};
  } else {
    std::int32_t list_left = 0;
    if (!checked_add(std::int64_t{band.left} + need, list_left) ||
        !checked_add(std::int64_t{band.left} + gap, slot_left)) {
      return std::nullopt;
    }
    split.list = {list_left, band.top, band.right, band.bottom};
  }
  const std::int32_t slot_top = static_cast<std::int32_t>(band.top + (band_height - height) / 2);
  std::int32_t slot_right = 0;
  std::int32_t slot_bottom = 0;
  if (!checked_add(std::int64_t{slot_left} + width, slot_right) ||
      !checked_add(std::int64_t{slot_top} + height, slot_bottom)) {
    return std::nullopt;
  }
  split.slot = {slot_left, slot_top, slot_right, slot_bottom};
  return split;
}

Bounds rect_to_restore(const Bounds& current, const Bounds& original, const Bounds& applied) {
  const auto vertical = [](const Bounds& r) { return r.width() < r.height(); };
  if (!vertical(current) && !vertical(original) && current.left == applied.left && current.right == applied.right) {
    return {original.left, current.top, original.right, current.bottom};
  }
  if (vertical(current) && vertical(original) && current.top == applied.top && current.bottom == applied.bottom) {
    return {current.left, original.top, current.right, original.bottom};
  }
  return current;
}

bool intersects(const Bounds& a, const Bounds& b) {
  return std::max(a.left, b.left) < std::min(a.right, b.right) && std::max(a.top, b.top) < std::min(a.bottom, b.bottom);
}

bool contains(const Bounds& outer, const Bounds& inner) {
  return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
         inner.bottom <= outer.bottom;
}

}  // namespace quillmere::platform::windows::taskbar
