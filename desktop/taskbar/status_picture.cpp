#include "desktop/taskbar/status_picture.h"

#include <algorithm>
#include <cstring>

#include "desktop/tray/cairo_handles.h"

namespace quillmere::desktop::taskbar {

namespace {

using namespace tray;

// DejaVu Sans stands in for the system's interface face on every desktop the program runs on.
constexpr const char* kStatusFace = "DejaVu Sans";
constexpr std::uint32_t kPlainTint = 1;
constexpr std::uint32_t kHoverTint = 28;

void fill(cairo_t* context, const PictureRect& rect, PictureColour colour) {
  cairo_set_source_rgb(context, colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0);
  cairo_rectangle(context, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
  cairo_fill(context);
}

bool inside(const PictureRect& rect, std::int32_t x, std::int32_t y) {
  return rect.left <= x && x < rect.right && rect.top <= y && y < rect.bottom;
}

// One line in its rectangle: vertically centred, aligned, cut short with an
// ellipsis when too wide, and clipped to the rectangle.
std::expected<void, StatusPictureFailure> draw_run(cairo_t* context, const PictureRun& run, std::uint32_t pixels) {
  const std::int32_t width = run.rect.right - run.rect.left;
  const std::int32_t height = run.rect.bottom - run.rect.top;
  if (run.text.empty() || width <= 0 || height <= 0) return {};
  FontHandle font(pango_font_description_from_string(kStatusFace));
  LayoutHandle layout(pango_cairo_create_layout(context));
  if (!font || !layout) return std::unexpected(StatusPictureFailure::textFont);
  pango_font_description_set_absolute_size(font.get(), static_cast<double>(pixels) * PANGO_SCALE);
  use_unhinted_grey_text(layout.get());
  pango_layout_set_font_description(layout.get(), font.get());
  pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
  pango_layout_set_width(layout.get(), width * PANGO_SCALE);
  // A lone glyph (the arrows) has nothing to shorten: it is clipped rather than turned into an ellipsis.
  const bool lone_glyph = std::count_if(run.text.begin(), run.text.end(),
                                        [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }) == 1;
  pango_layout_set_ellipsize(layout.get(), lone_glyph ? PANGO_ELLIPSIZE_NONE : PANGO_ELLIPSIZE_END);
  static constexpr PangoAlignment kAlign[] = {PANGO_ALIGN_LEFT, PANGO_ALIGN_CENTER, PANGO_ALIGN_RIGHT};
  pango_layout_set_alignment(layout.get(), kAlign[static_cast<std::size_t>(run.align)]);
  pango_layout_set_text(layout.get(), run.text.data(), static_cast<int>(run.text.size()));
  PangoRectangle logical{};
  pango_layout_get_pixel_extents(layout.get(), nullptr, &logical);
  cairo_save(context);
  cairo_rectangle(context, run.rect.left, run.rect.top, width, height);
  cairo_clip(context);
  cairo_set_source_rgb(context, run.colour.red / 255.0, run.colour.green / 255.0, run.colour.blue / 255.0);
  cairo_move_to(context, run.rect.left, run.rect.top + (height - logical.height) / 2 - logical.y);
  pango_cairo_show_layout(context, layout.get());
  cairo_restore(context);
  if (cairo_status(context) != CAIRO_STATUS_SUCCESS) return std::unexpected(StatusPictureFailure::textPaint);
  return {};
}

std::uint8_t over(std::uint32_t source, std::uint32_t source_alpha, std::uint32_t background) {
  return static_cast<std::uint8_t>(source + (background * (255 - source_alpha) + 127) / 255);
}

}  // namespace

std::uint32_t status_text_pixels(std::uint32_t dpi) { return (13 * dpi + 48) / 96; }

PictureColour status_background(PictureColour text_colour, bool hovered) {
  if (text_colour.red >= 128) return hovered ? PictureColour{61, 61, 61} : PictureColour{37, 37, 37};
  return hovered ? PictureColour{229, 229, 229} : PictureColour{243, 243, 243};
}

std::string_view status_picture_failure_name(StatusPictureFailure failure) noexcept {
  switch (failure) {
    case StatusPictureFailure::layout:
      return "layout";
    case StatusPictureFailure::transparentBitmap:
      return "transparent_bitmap";
    case StatusPictureFailure::textFont:
      return "text_font";
    case StatusPictureFailure::textPaint:
      return "text_paint";
  }
  return "transparent_bitmap";
}

std::expected<StatusBitmap, StatusPictureFailure> render_status_picture(const StatusPicture& picture) {
  if (picture.width <= 0 || picture.height <= 0 || picture.width > 32768 || picture.height > 32768) {
    return std::unexpected(StatusPictureFailure::transparentBitmap);
  }
  SurfaceHandle surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, picture.width, picture.height));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(StatusPictureFailure::transparentBitmap);
  }
  ContextHandle context(cairo_create(surface.get()));
  if (cairo_status(context.get()) != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(StatusPictureFailure::transparentBitmap);
  }

  if (picture.opaque) {
    fill(context.get(), {0, 0, picture.width, picture.height}, status_background(picture.text_colour, false));
    if (picture.hover) fill(context.get(), *picture.hover, status_background(picture.text_colour, true));
  }
  const std::uint32_t pixels = status_text_pixels(picture.dpi);
  for (const PictureRun& run : picture.runs) {
    if (auto drawn = draw_run(context.get(), run, pixels); !drawn) return std::unexpected(drawn.error());
  }
  cairo_surface_flush(surface.get());

  StatusBitmap bitmap{picture.width, picture.height,
                      std::vector<std::uint8_t>(static_cast<std::size_t>(picture.width) * picture.height * 4)};
  const auto* data = cairo_image_surface_get_data(surface.get());
  const auto stride = static_cast<std::size_t>(cairo_image_surface_get_stride(surface.get()));
  const PictureColour tint = picture.text_colour;
  for (std::int32_t y = 0; y < picture.height; ++y) {
    for (std::int32_t x = 0; x < picture.width; ++x) {
      std::uint32_t pixel = 0;
      std::memcpy(&pixel, data + static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4, 4);
      std::uint32_t alpha = pixel >> 24;
      std::uint32_t red = (pixel >> 16) & 0xFF;
      std::uint32_t green = (pixel >> 8) & 0xFF;
      std::uint32_t blue = pixel & 0xFF;
      if (!picture.opaque) {
        // Over a faint tint of the text colour, so no pixel is fully transparent and the
        // whole window takes the pointer; the hovered item's tint is stronger.
        const std::uint32_t tint_alpha = picture.hover && inside(*picture.hover, x, y) ? kHoverTint : kPlainTint;
        const auto premultiplied = [&](std::uint8_t channel) { return (channel * tint_alpha + 127) / 255; };
        red = over(red, alpha, premultiplied(tint.red));
        green = over(green, alpha, premultiplied(tint.green));
        blue = over(blue, alpha, premultiplied(tint.blue));
        alpha = over(alpha, alpha, tint_alpha);
      }
      auto* out = bitmap.rgba.data() + (static_cast<std::size_t>(y) * picture.width + x) * 4;
      out[0] = static_cast<std::uint8_t>(red);
      out[1] = static_cast<std::uint8_t>(green);
      out[2] = static_cast<std::uint8_t>(blue);
      out[3] = static_cast<std::uint8_t>(alpha);
    }
  }
  return bitmap;
}

}  // namespace quillmere::desktop::taskbar
