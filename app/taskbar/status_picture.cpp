#include "app/taskbar/status_picture.h"

namespace quillmere::app::taskbar {

namespace display = core::system_resources::display;
namespace picture = desktop::taskbar;

namespace {

picture::PictureColour colour_of(display::Rgb rgb) { return {rgb.red, rgb.green, rgb.blue}; }
picture::PictureRect rect_of(const display::Rect& rect) { return {rect.left, rect.top, rect.right, rect.bottom}; }

}  // namespace

std::expected<picture::StatusBitmap, picture::StatusPictureFailure> render_status_picture(
    std::span<const display::DisplayEntry> entries, const StatusPictureRequest& request) {
  const auto items = display::build_taskbar_items(entries, request.dpi, request.compact);
  const auto layout = display::layout_taskbar_items(items, request.taskbar, request.dpi);
  if (!layout) return std::unexpected(picture::StatusPictureFailure::layout);
  picture::StatusPicture drawn;
  drawn.width = layout->width;
  drawn.height = layout->height;
  drawn.dpi = request.dpi;
  drawn.text_colour = colour_of(request.text_colour);
  drawn.opaque = request.background;
  // A hover past the items marks nothing.
  if (request.hover && *request.hover < layout->rects.size()) drawn.hover = rect_of(layout->rects[*request.hover]);
  for (const display::TextRun& run : display::layout_taskbar_text(items, *layout, request.dpi)) {
    drawn.runs.push_back({rect_of(run.rect), run.text,
                          colour_of(display::resolve_text_colour(run.colour, request.text_colour)),
                          static_cast<picture::RunAlign>(run.align)});
  }
  return picture::render_status_picture(drawn);
}

}  // namespace quillmere::app::taskbar
