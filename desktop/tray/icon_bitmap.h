#pragma once

// A metric's tray icon: a square picture with a short label on top and a figure underneath, in
// straight (not premultiplied) RGBA, rows top to bottom, the text's coverage as alpha.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::desktop::tray {

struct IconColour {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
};

struct IconBitmap {
  std::uint32_t size = 0;
  std::vector<std::uint8_t> rgba;  // size × size × 4
};

struct IconText {
  std::string_view glyph;  // top band
  std::string_view value;  // bottom band; shorter values get the larger font
  std::uint32_t size = 16;
  IconColour text;          // the glyph, and the value at normal usage
  IconColour value_colour;  // the value's colour
  // A one-pixel rim around every stroke. A desktop's status area may be light or dark and does
  // not say which; light text with a dark rim reads on both.
  std::optional<IconColour> outline{};
};

// Height of the top band: ⌊size × 5 / 16⌋.
std::uint32_t icon_top_band(std::uint32_t size);

// The picture, or the stage that failed: "display_dc", "display_bitmap", "display_font" or
// "display_text". Sizes outside 1..64 are refused as "display_bitmap".
std::expected<IconBitmap, std::string> render_tray_icon_bitmap(const IconText& text);

// Writes a straight-RGBA picture as a PNG file (indicators take their icons as files).
std::expected<void, std::string> write_icon_png(std::uint32_t size, const std::vector<std::uint8_t>& rgba,
                                                const std::filesystem::path& path);

}  // namespace quillmere::desktop::tray
