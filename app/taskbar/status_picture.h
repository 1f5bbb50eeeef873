#pragma once

// The taskbar status window's picture for the display entries the tray shows:
// the entries become items laid out for the taskbar at its DPI, their text
// runs take the theme's colours, and the hovered item is marked.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/system_resources/display/taskbar_text.h"
#include "desktop/taskbar/status_picture.h"

namespace quillmere::app::taskbar {

struct StatusPictureRequest {
  core::system_resources::display::Rect taskbar;  // screen pixels
  std::uint32_t dpi = 96;
  core::system_resources::display::Rgb text_colour{255, 255, 255};
  bool compact = false;
  bool background = true;
  std::optional<std::size_t> hover{};
};

// The picture, or why there is none: layout when the entries cannot be laid
// out on this taskbar, otherwise the drawing stage that failed.
[[nodiscard]] std::expected<desktop::taskbar::StatusBitmap, desktop::taskbar::StatusPictureFailure>
render_status_picture(std::span<const core::system_resources::display::DisplayEntry> entries,
                      const StatusPictureRequest& request);

}  // namespace quillmere::app::taskbar
