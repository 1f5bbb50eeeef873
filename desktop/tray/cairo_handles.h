#pragma once

// Owners for the cairo and pango objects the pictures are drawn with.

#include <cairo.h>
#include <pango/pangocairo.h>

#include <memory>

namespace quillmere::desktop::tray {

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct ContextDeleter {
  void operator()(cairo_t* context) const { cairo_destroy(context); }
};
struct LayoutDeleter {
  void operator()(PangoLayout* layout) const { g_object_unref(layout); }
};
struct FontDeleter {
  void operator()(PangoFontDescription* font) const { pango_font_description_free(font); }
};
struct OptionsDeleter {
  void operator()(cairo_font_options_t* options) const { cairo_font_options_destroy(options); }
};

using SurfaceHandle = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using ContextHandle = std::unique_ptr<cairo_t, ContextDeleter>;
using LayoutHandle = std::unique_ptr<PangoLayout, LayoutDeleter>;
using FontHandle = std::unique_ptr<PangoFontDescription, FontDeleter>;
using OptionsHandle = std::unique_ptr<cairo_font_options_t, OptionsDeleter>;

// Grey antialiasing without hinting, so a picture is the same wherever it is drawn.
inline void use_unhinted_grey_text(PangoLayout* layout) {
  OptionsHandle options(cairo_font_options_create());
  cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(options.get(), CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(options.get(), CAIRO_HINT_METRICS_OFF);
  pango_cairo_context_set_font_options(pango_layout_get_context(layout), options.get());
  pango_layout_context_changed(layout);
}

}  // namespace quillmere::desktop::tray
