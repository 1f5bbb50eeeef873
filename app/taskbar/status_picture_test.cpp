#include "app/taskbar/status_picture.h"

#include <gtest/gtest.h>

namespace quillmere::app::taskbar {
namespace {

namespace display = core::system_resources::display;

display::DisplayEntry entry(display::DisplayKind kind, std::string value, std::string line,
                            display::UsageLevel level = display::UsageLevel::normal) {
  display::DisplayEntry out;
  out.kind = kind;
  out.value = std::move(value);
  out.line = std::move(line);
  out.level = level;
  return out;
}

const std::vector<display::DisplayEntry> kEntries{
    entry(display::DisplayKind::Cpu, "42", "CPU  42%", display::UsageLevel::warning),
    entry(display::DisplayKind::Upload, "2", "↑  1.5 KB/s"),
    entry(display::DisplayKind::Download, "100", "↓100.0  B/s")};

struct Pixel {
  std::uint8_t red, green, blue, alpha;
};
Pixel at(const desktop::taskbar::StatusBitmap& bitmap, std::int32_t x, std::int32_t y) {
  const auto* p = bitmap.rgba.data() + (static_cast<std::size_t>(y) * bitmap.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// How close the strongest pixel of a region comes to `colour`, channel by channel.
int nearest(const desktop::taskbar::StatusBitmap& bitmap, const display::Rect& region, display::Rgb colour) {
  int best = 3 * 255;
  for (std::int32_t y = region.top; y < region.bottom; ++y) {
    for (std::int32_t x = region.left; x < region.right; ++x) {
      const Pixel p = at(bitmap, x, y);
      best = std::min(best,
                      std::abs(p.red - colour.red) + std::abs(p.green - colour.green) + std::abs(p.blue - colour.blue));
    }
  }
  return best;
}

TEST(TaskbarStatusPicture, EntriesAreDrawnWhereTheLayoutPutsThemInTheThemesColours) {
  const display::Rect bar{0, 1032, 1920, 1080};
  const auto items = display::build_taskbar_items(kEntries, 96, false);
  const auto layout = display::layout_taskbar_items(items, bar, 96);
  ASSERT_TRUE(layout);
  const auto bitmap = render_status_picture(kEntries, {bar, 96, {255, 255, 255}, false, true, 1});
  ASSERT_TRUE(bitmap) << desktop::taskbar::status_picture_failure_name(bitmap.error());
  EXPECT_EQ(bitmap->width, layout->width);
  EXPECT_EQ(bitmap->height, layout->height);
  // Dark background under white text; the hovered network item a step lighter.
  EXPECT_EQ(at(*bitmap, layout->rects[0].left, 0).red, 37);
  EXPECT_EQ(at(*bitmap, layout->rects[1].right - 1, 0).red, 61);
  // The CPU figure in the warning colour, the upload arrow in its own.
  const display::Rect& cpu = layout->rects[0];
  const display::Rect lower{cpu.left, (cpu.top + cpu.bottom) / 2, cpu.right, cpu.bottom};
  EXPECT_LT(nearest(*bitmap, lower, display::resolve_text_colour(display::TextColour::warning, {255, 255, 255})), 40);
  EXPECT_LT(
      nearest(*bitmap, layout->rects[1], display::resolve_text_colour(display::TextColour::upload, {255, 255, 255})),
      40);
  // A hover past the items marks nothing.
  const auto unmarked = render_status_picture(kEntries, {bar, 96, {255, 255, 255}, false, true, 5});
  ASSERT_TRUE(unmarked);
  EXPECT_EQ(at(*unmarked, layout->rects[1].right - 1, 0).red, 37);
}

TEST(TaskbarStatusPicture, NothingToLayOutIsNoPicture) {
  EXPECT_EQ(render_status_picture({}, {{0, 1032, 1920, 1080}}).error(), desktop::taskbar::StatusPictureFailure::layout);
  // A taskbar too thin for a row.
  EXPECT_EQ(render_status_picture(kEntries, {{0, 0, 1920, 20}}).error(),
            desktop::taskbar::StatusPictureFailure::layout);
}

}  // namespace
}  // namespace quillmere::app::taskbar
