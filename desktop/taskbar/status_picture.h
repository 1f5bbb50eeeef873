#pragma once

// The taskbar status window's picture: text runs drawn in their rectangles,
// either over an opaque background that matches the taskbar's theme, or over
// an almost transparent tint of the text colour so the taskbar shows through
// while every pixel still takes the pointer.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::desktop::taskbar {

struct PictureColour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const PictureColour&, const PictureColour&) = default;
};

struct PictureRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

enum class RunAlign : std::uint8_t { leading = 0, centre = 1, trailing = 2 };

struct PictureRun {
  PictureRect rect;
  std::string_view text;
  PictureColour colour;
  RunAlign align = RunAlign::leading;
};

struct StatusPicture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t dpi = 96;
  PictureColour text_colour;  // the theme's; it picks the background
  std::vector<PictureRun> runs;
  std::optional<PictureRect> hover;  // the item under the pointer
  bool opaque = true;
};

// Premultiplied RGBA, rows top to bottom.
struct StatusBitmap {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Text height in pixels at `dpi`: ⌊(13 × dpi + 48) / 96⌋.
[[nodiscard]] std::uint32_t status_text_pixels(std::uint32_t dpi);

// Opaque backgrounds: dark under light text, light under dark text; the hovered item a step nearer the middle.
[[nodiscard]] PictureColour status_background(PictureColour text_colour, bool hovered);

// Why there is no picture: the entries cannot be laid out on the taskbar, or the drawing stage
// that failed.
enum class StatusPictureFailure : std::uint8_t { layout, transparentBitmap, textFont, textPaint };
// "layout", "transparent_bitmap", "text_font", "text_paint".
[[nodiscard]] std::string_view status_picture_failure_name(StatusPictureFailure failure) noexcept;

// The picture, or the drawing stage that failed.
[[nodiscard]] std::expected<StatusBitmap, StatusPictureFailure> render_status_picture(const StatusPicture& picture);

}  // namespace quillmere::desktop::taskbar
