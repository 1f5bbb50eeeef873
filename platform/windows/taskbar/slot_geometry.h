#pragma once

// Where the status window fits in the taskbar: the free-slot search for
// placing it beside other content, the split that shrinks the task buttons to
// make room, and the small tests on shell windows and layouts. Pure functions:
// the callers measure the windows.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "platform/windows/taskbar/layout_protocol.h"

namespace quillmere::platform::windows::taskbar {

enum class TaskbarLayoutKind : std::uint8_t { windows10, windows11_centered, windows11_left_aligned, unknown };

[[nodiscard]] std::string_view layout_kind_name(TaskbarLayoutKind kind);

// From the system's build number text and the taskbar alignment value (none
// when absent; an error reading it other than absence is passed as `alignment_unreadable`).
[[nodiscard]] TaskbarLayoutKind layout_kind_from(std::u16string_view build_text, std::optional<std::uint32_t> alignment,
                                                 bool alignment_unreadable);

// Whether a window covering `window` hides the taskbar of `monitor`.
[[nodiscard]] bool covers_monitor(const Bounds& window, const Bounds& monitor, bool framed, bool maximized);

// The Start menu and Search windows of the shell, which never count as full screen.
[[nodiscard]] bool is_start_menu_shell_window(std::u16string_view class_name, std::u16string_view file_name,
                                              bool under_system_apps);

// A rectangle of `width` × `height` in a free run of `band`, away from every
// obstacle by `gap`. `right_edge` takes the last run (the bottom end of a
// vertical band); `fit_only` skips runs that are too short instead of giving up.
[[nodiscard]] std::optional<Bounds> find_free_taskbar_slot(const Bounds& band, std::span<const Bounds> obstacles,
                                                           std::int32_t width, std::int32_t height, std::int32_t gap,
                                                           bool right_edge, bool fit_only);

struct BandSplit {
  Bounds list;  // what the task buttons keep
  Bounds slot;  // the status window's place
  friend bool operator==(const BandSplit&, const BandSplit&) = default;
};

// Takes a strip of width + 2 × gap from one end of `band`; none when the
// buttons would keep less than max(12 × gap, the band's thickness + 1).
[[nodiscard]] std::optional<BandSplit> split_band_for_slot(const Bounds& band, std::int32_t width, std::int32_t height,
                                                           std::int32_t gap, bool right_edge);

// Where to put the task list back: the original extent along the band, as long
// as nobody else has laid the list out since it was moved; otherwise where it is.
[[nodiscard]] Bounds rect_to_restore(const Bounds& current, const Bounds& original, const Bounds& applied);

[[nodiscard]] bool intersects(const Bounds& a, const Bounds& b);
[[nodiscard]] bool contains(const Bounds& outer, const Bounds& inner);

}  // namespace quillmere::platform::windows::taskbar
