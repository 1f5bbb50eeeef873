#include "desktop/tray/icon_bitmap.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "desktop/tray/cairo_handles.h"
#include "platform/host/durable_document.h"

// Fontconfig keeps its font cache for the life of the process by design; what it still holds at
// exit is not a leak, so a leak-checking build of any program that draws icons says so here.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace quillmere::desktop::tray {

namespace {

// DejaVu Sans is on every desktop the program runs on; bold reads best at 5 to 20 pixels.
constexpr const char* kIconFace = "DejaVu Sans Bold";

std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// One line centred in the band (0, top, width, bottom), its cell centred vertically and clipped
// to the band, in white: the caller reads the coverage back and colours it. A line wider than the
// band is drawn smaller until it fits with a pixel to spare on each side: DejaVu's digits are wider
// than the font the sizes were chosen for, and a cut "999" reads as "99".
std::expected<void, std::string> draw_icon_text_line(cairo_t* context, std::string_view text, std::uint32_t width,
                                                     std::uint32_t font_height, std::uint32_t top,
                                                     std::uint32_t bottom) {
  if (text.empty()) return {};
  std::unique_ptr<PangoFontDescription, FontDeleter> font(pango_font_description_from_string(kIconFace));
  if (!font) return std::unexpected("display_font");
  pango_font_description_set_absolute_size(font.get(), static_cast<double>(font_height) * PANGO_SCALE);
  std::unique_ptr<PangoLayout, LayoutDeleter> layout(pango_cairo_create_layout(context));
  if (!layout) return std::unexpected("display_font");
  use_unhinted_grey_text(layout.get());
  pango_layout_set_font_description(layout.get(), font.get());
  pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  if (pango_layout_get_line_count(layout.get()) < 1) return std::unexpected("display_text");
  PangoRectangle logical{};
  pango_layout_get_pixel_extents(layout.get(), nullptr, &logical);
  const int room = std::max(1, static_cast<int>(width) - 2);
  for (double size = font_height; logical.width > room && size > 1;) {
    size = std::max(1.0, std::floor(size * room / logical.width * 8) / 8);
    pango_font_description_set_absolute_size(font.get(), size * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), font.get());
    pango_layout_get_pixel_extents(layout.get(), nullptr, &logical);
  }
  const auto band = static_cast<int>(bottom - top);
  const int x = (static_cast<int>(width) - logical.width) / 2 - logical.x;
  const int y = static_cast<int>(top) + (band - logical.height) / 2 - logical.y;
  cairo_save(context);
  cairo_rectangle(context, 0, top, width, band);
  cairo_clip(context);
  cairo_set_source_rgba(context, 1, 1, 1, 1);
  cairo_move_to(context, x, y);
  pango_cairo_show_layout(context, layout.get());
  cairo_restore(context);
  if (cairo_status(context) != CAIRO_STATUS_SUCCESS) return std::unexpected("display_text");
  return {};
}

}  // namespace

std::uint32_t icon_top_band(std::uint32_t size) { return size * 5 / 16; }

std::expected<IconBitmap, std::string> render_tray_icon_bitmap(const IconText& text) {
  const auto size = text.size;
  if (size == 0 || size > 64) return std::unexpected("display_bitmap");
  const auto side = static_cast<int>(size);
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS ||
      cairo_image_surface_get_data(surface.get()) == nullptr) {
    return std::unexpected("display_bitmap");
  }
  std::unique_ptr<cairo_t, ContextDeleter> context(cairo_create(surface.get()));
  if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS) return std::unexpected("display_dc");

  const auto band = icon_top_band(size);
  if (auto drawn = draw_icon_text_line(context.get(), text.glyph, size, std::max(band, 5u), 0, band); !drawn) {
    return std::unexpected(drawn.error());
  }
  const auto value_height = scalar_count(text.value) < 3 ? size * 11 / 16 : size * 9 / 16;
  if (auto drawn = draw_icon_text_line(context.get(), text.value, size, value_height, band, size); !drawn) {
    return std::unexpected(drawn.error());
  }
  cairo_surface_flush(surface.get());

  IconBitmap bitmap{size, std::vector<std::uint8_t>(static_cast<std::size_t>(size) * size * 4)};
  const auto* data = cairo_image_surface_get_data(surface.get());
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get()));
  std::vector<std::uint8_t> coverage(static_cast<std::size_t>(size) * size);
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      std::uint32_t pixel = 0;
      std::memcpy(&pixel, data + y * stride + x * 4, 4);
      coverage[static_cast<std::size_t>(y) * size + x] =
          std::max({static_cast<std::uint8_t>(pixel >> 16), static_cast<std::uint8_t>(pixel >> 8),
                    static_cast<std::uint8_t>(pixel)});
    }
  }
  // The rim's coverage: the strongest text coverage within one pixel, the text itself included.
  const auto rim_at = [&](std::uint32_t x, std::uint32_t y) {
    std::uint8_t strongest = 0;
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const auto nx = static_cast<std::int64_t>(x) + dx, ny = static_cast<std::int64_t>(y) + dy;
        if (nx < 0 || ny < 0 || nx >= side || ny >= side) continue;
        strongest = std::max(strongest, coverage[static_cast<std::size_t>(ny) * size + static_cast<std::size_t>(nx)]);
      }
    }
    return strongest;
  };
  for (std::uint32_t y = 0; y < size; ++y) {
    const auto colour = y >= band ? text.value_colour : text.text;
    for (std::uint32_t x = 0; x < size; ++x) {
      const auto text_alpha = coverage[static_cast<std::size_t>(y) * size + x];
      auto* out = bitmap.rgba.data() + (static_cast<std::size_t>(y) * size + x) * 4;
      if (!text.outline) {
        out[0] = colour.red;
        out[1] = colour.green;
        out[2] = colour.blue;
        out[3] = text_alpha;
        continue;
      }
      // The text drawn over its rim, in straight alpha.
      const double a_text = text_alpha / 255.0;
      const double a_rim = rim_at(x, y) / 255.0;
      const double alpha = a_text + a_rim * (1 - a_text);
      const auto mix = [&](std::uint8_t front, std::uint8_t back) {
        if (alpha <= 0) return std::uint8_t{0};
        return static_cast<std::uint8_t>(std::lround((front * a_text + back * a_rim * (1 - a_text)) / alpha));
      };
      out[0] = mix(colour.red, text.outline->red);
      out[1] = mix(colour.green, text.outline->green);
      out[2] = mix(colour.blue, text.outline->blue);
      out[3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
    }
  }
  return bitmap;
}

std::expected<void, std::string> write_icon_png(std::uint32_t size, const std::vector<std::uint8_t>& rgba,
                                                const std::filesystem::path& path) {
  if (size == 0 || size > 256 || rgba.size() != static_cast<std::size_t>(size) * size * 4) {
    return std::unexpected("icon picture has the wrong size");
  }
  const auto side = static_cast<int>(size);
  std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side));
  auto* data = cairo_image_surface_get_data(surface.get());
  if (data == nullptr) return std::unexpected("display_bitmap");
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get()));
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      const auto* p = rgba.data() + (static_cast<std::size_t>(y) * size + x) * 4;
      const std::uint32_t alpha = p[3];
      const auto premultiply = [alpha](std::uint32_t channel) { return (channel * alpha + 127) / 255; };
      const std::uint32_t pixel =
          (alpha << 24) | (premultiply(p[0]) << 16) | (premultiply(p[1]) << 8) | premultiply(p[2]);
      std::memcpy(data + y * stride + x * 4, &pixel, 4);
    }
  }
  cairo_surface_mark_dirty(surface.get());
  // Encoded in memory and written owner-only: the picture shows what the user's machine is doing.
  std::string png;
  const auto append = [](void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  };
  if (cairo_surface_write_to_png_stream(surface.get(), append, &png) != CAIRO_STATUS_SUCCESS ||
      !platform::host::write_document_durably(path, png)) {
    return std::unexpected("cannot write " + path.string());
  }
  return {};
}

}  // namespace quillmere::desktop::tray
