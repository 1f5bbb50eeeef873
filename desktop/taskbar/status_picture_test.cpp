#include "desktop/taskbar/status_picture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillmere::desktop::taskbar {
namespace {

struct Pixel {
  std::uint8_t red, green, blue, alpha;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};

Pixel at(const StatusBitmap& bitmap, std::int32_t x, std::int32_t y) {
  const auto* p = bitmap.rgba.data() + (static_cast<std::size_t>(y) * bitmap.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Pixels inside `rect` that differ from `background`.
int ink_in(const StatusBitmap& bitmap, const PictureRect& rect, Pixel background) {
  int count = 0;
  for (std::int32_t y = rect.top; y < rect.bottom; ++y) {
    for (std::int32_t x = rect.left; x < rect.right; ++x) count += at(bitmap, x, y) == background ? 0 : 1;
  }
  return count;
}

// Two items as a status window lays them out: CPU figure left, disk right.
StatusPicture two_items(PictureColour text, bool opaque) {
  StatusPicture picture;
  picture.width = 120;
  picture.height = 40;
  picture.text_colour = text;
  picture.opaque = opaque;
  picture.runs = {{{3, 0, 57, 20}, "CPU", text, RunAlign::centre},
                  {{3, 20, 57, 40}, "42%", PictureColour{255, 0, 0}, RunAlign::centre},
                  {{63, 10, 117, 30}, "D", text, RunAlign::trailing}};
  return picture;
}

TEST(StatusPicture, OpaqueBackgroundFollowsTheTextColourAndTheHover) {
  struct Case {
    PictureColour text;
    Pixel plain;
    Pixel hovered;
  };
  for (const Case& c : {Case{{255, 255, 255}, {37, 37, 37, 255}, {61, 61, 61, 255}},
                        Case{{0, 0, 0}, {243, 243, 243, 255}, {229, 229, 229, 255}},
                        // High contrast yellow counts as light text.
                        Case{{255, 255, 0}, {37, 37, 37, 255}, {61, 61, 61, 255}}}) {
    StatusPicture picture = two_items(c.text, true);
    picture.hover = PictureRect{60, 0, 120, 40};
    const auto bitmap = render_status_picture(picture);
    ASSERT_TRUE(bitmap) << status_picture_failure_name(bitmap.error());
    EXPECT_EQ(at(*bitmap, 0, 0), c.plain);
    EXPECT_EQ(at(*bitmap, 59, 39), c.plain);
    EXPECT_EQ(at(*bitmap, 60, 0), c.hovered);
    EXPECT_EQ(at(*bitmap, 119, 39), c.hovered);
  }
}

TEST(StatusPicture, TextStaysInItsRunsWithItsColourAndAlignment) {
  const auto bitmap = render_status_picture(two_items({255, 255, 255}, true));
  ASSERT_TRUE(bitmap) << status_picture_failure_name(bitmap.error());
  const Pixel background{37, 37, 37, 255};
  // Nothing outside the runs: the insets and the gap between items stay clean.
  EXPECT_EQ(ink_in(*bitmap, {0, 0, 3, 40}, background), 0);
  EXPECT_EQ(ink_in(*bitmap, {57, 0, 63, 40}, background), 0);
  EXPECT_EQ(ink_in(*bitmap, {63, 0, 120, 10}, background), 0);
  EXPECT_GT(ink_in(*bitmap, {3, 0, 57, 20}, background), 20);
  // The figure is drawn in its own colour: its strongest pixel is red.
  Pixel strongest = background;
  for (std::int32_t y = 20; y < 40; ++y) {
    for (std::int32_t x = 3; x < 57; ++x) {
      const Pixel p = at(*bitmap, x, y);
      if (p.red > strongest.red) strongest = p;
    }
  }
  EXPECT_GT(strongest.red, 200);
  EXPECT_LT(strongest.green, 80);
  // Trailing alignment: the letter sits at the right end of its run.
  EXPECT_EQ(ink_in(*bitmap, {63, 10, 100, 30}, background), 0);
  EXPECT_GT(ink_in(*bitmap, {100, 10, 117, 30}, background), 5);
}

TEST(StatusPicture, LongTextIsCutShortInsideItsRun) {
  StatusPicture picture = two_items({255, 255, 255}, true);
  picture.runs = {{{10, 0, 40, 40}, "a figure far too wide for its place", {255, 255, 255}, RunAlign::leading}};
  const auto bitmap = render_status_picture(picture);
  ASSERT_TRUE(bitmap);
  const Pixel background{37, 37, 37, 255};
  EXPECT_GT(ink_in(*bitmap, {10, 0, 40, 40}, background), 10);
  EXPECT_EQ(ink_in(*bitmap, {40, 0, 120, 40}, background), 0);
}

TEST(StatusPicture, ALoneGlyphWiderThanItsRunIsClippedNotShortened) {
  const auto drawn = [](std::string_view text) {
    StatusPicture picture = two_items({255, 255, 255}, true);
    picture.runs = {{{41, 0, 49, 18}, text, {255, 69, 58}, RunAlign::centre}};
    return render_status_picture(picture)->rgba;
  };
  EXPECT_NE(drawn("↑"), drawn("…"));
  EXPECT_NE(drawn("↑"), drawn("↓"));
}

TEST(StatusPicture, TransparentPictureKeepsEveryPixelHitTestable) {
  StatusPicture picture = two_items({255, 255, 255}, false);
  picture.hover = PictureRect{60, 0, 120, 40};
  const auto bitmap = render_status_picture(picture);
  ASSERT_TRUE(bitmap);
  // A faint tint of the text colour everywhere, stronger over the hovered item.
  EXPECT_EQ(at(*bitmap, 0, 0), (Pixel{1, 1, 1, 1}));
  EXPECT_EQ(at(*bitmap, 119, 0), (Pixel{28, 28, 28, 28}));
  std::uint8_t least = 255;
  std::uint8_t most = 0;
  for (std::int32_t y = 0; y < bitmap->height; ++y) {
    for (std::int32_t x = 0; x < bitmap->width; ++x) {
      const Pixel p = at(*bitmap, x, y);
      least = std::min(least, p.alpha);
      most = std::max(most, p.alpha);
      // Premultiplied: no channel exceeds the alpha.
      ASSERT_LE(std::max({p.red, p.green, p.blue}), p.alpha) << x << "," << y;
    }
  }
  EXPECT_EQ(least, 1);
  EXPECT_GT(most, 200);
}

TEST(StatusPicture, SizesAndRefusals) {
  EXPECT_EQ(status_text_pixels(96), 13u);
  EXPECT_EQ(status_text_pixels(144), 20u);
  StatusPicture empty;
  EXPECT_EQ(render_status_picture(empty).error(), StatusPictureFailure::transparentBitmap);
  EXPECT_EQ(status_picture_failure_name(StatusPictureFailure::transparentBitmap), "transparent_bitmap");
}

}  // namespace
}  // namespace quillmere::desktop::taskbar
