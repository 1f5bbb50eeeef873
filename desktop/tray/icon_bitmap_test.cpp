#include "desktop/tray/icon_bitmap.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "test_support/scoped_umask.h"
#include "test_support/temp_folder.h"

namespace quillmere::desktop::tray {
namespace {

namespace fs = std::filesystem;

constexpr IconColour kWhite{255, 255, 255};
constexpr IconColour kBlack{0, 0, 0};
constexpr IconColour kCriticalOnLight{255, 112, 117};
constexpr IconColour kWarningOnDark{166, 77, 0};

fs::path reference_folder() {
  const char* source = std::getenv("QUILLMERE_SOURCE_DIR");
  return fs::path(source != nullptr ? source : ".") / "desktop/tray/testdata";
}

// Coverage (alpha) must match the reference within a few levels: the references were looked at,
// and a font or layout fault moves whole strokes, not single levels.
void expect_matches_reference(const IconBitmap& bitmap, const std::string& name) {
  const auto path = reference_folder() / (name + ".png");
  if (std::getenv("QUILLMERE_WRITE_ICON_REFERENCES") != nullptr) {
    ASSERT_TRUE(write_icon_png(bitmap.size, bitmap.rgba, path));
  }
  auto* reference = cairo_image_surface_create_from_png(path.c_str());
  ASSERT_EQ(cairo_surface_status(reference), CAIRO_STATUS_SUCCESS) << path;
  ASSERT_EQ(cairo_image_surface_get_width(reference), static_cast<int>(bitmap.size)) << name;
  ASSERT_EQ(cairo_image_surface_get_height(reference), static_cast<int>(bitmap.size)) << name;
  const auto* data = cairo_image_surface_get_data(reference);
  const auto stride = cairo_image_surface_get_stride(reference);
  int differing = 0;
  for (std::uint32_t y = 0; y < bitmap.size; ++y) {
    for (std::uint32_t x = 0; x < bitmap.size; ++x) {
      std::uint32_t pixel = 0;
      std::memcpy(&pixel, data + y * stride + x * 4, 4);
      const int expected = static_cast<int>(pixel >> 24);
      const int actual = bitmap.rgba[(y * bitmap.size + x) * 4 + 3];
      if (std::abs(expected - actual) > 8) ++differing;
    }
  }
  cairo_surface_destroy(reference);
  EXPECT_EQ(differing, 0) << name << ": pixels whose coverage differs from the reference";
}

TEST(TrayIconBitmapTest, PicturesMatchTheirReferencesAtEachSize) {
  struct Case {
    std::string name;
    std::string_view glyph;
    std::string_view value;
    IconColour text;
    IconColour value_colour;
  };
  const std::vector<Case> cases{
      {"cpu-42", "C", "42", kWhite, kWhite},
      {"memory-100-critical", "M", "100", kWhite, kCriticalOnLight},
      {"upload-999-dark", "\u2191K", "999", kBlack, kBlack},
      {"disk-none-warning", "D", "\u2014", kBlack, kWarningOnDark},
  };
  for (const auto size : {16u, 24u, 32u}) {
    for (const auto& c : cases) {
      const auto bitmap = render_tray_icon_bitmap({c.glyph, c.value, size, c.text, c.value_colour});
      ASSERT_TRUE(bitmap) << bitmap.error();
      ASSERT_EQ(bitmap->rgba.size(), size * size * 4);
      expect_matches_reference(*bitmap, c.name + "-" + std::to_string(size));
    }
  }
}

TEST(TrayIconBitmapTest, OnlyTheValueBandTakesTheUsageColour) {
  const auto bitmap = render_tray_icon_bitmap({"C", "95", 16, kWhite, kCriticalOnLight});
  ASSERT_TRUE(bitmap);
  ASSERT_EQ(icon_top_band(16), 5u);
  int glyph_covered = 0, value_covered = 0;
  for (std::uint32_t y = 0; y < 16; ++y) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      const auto* p = bitmap->rgba.data() + (y * 16 + x) * 4;
      const auto colour = y < 5 ? kWhite : kCriticalOnLight;
      EXPECT_EQ(p[0], colour.red);
      EXPECT_EQ(p[1], colour.green);
      EXPECT_EQ(p[2], colour.blue);
      if (p[3] > 0) ++(y < 5 ? glyph_covered : value_covered);
    }
  }
  EXPECT_GT(glyph_covered, 0);
  EXPECT_GT(value_covered, glyph_covered);
}

TEST(TrayIconBitmapTest, ThreeCharacterValuesTakeTheSmallerFont) {
  // The covered width of "100" at the small font stays inside the icon; at the large font it
  // would not fit 16 pixels.
  const auto coverage_rows = [](std::string_view value) {
    const auto bitmap = render_tray_icon_bitmap({"", value, 32, kWhite, kWhite});
    int first = -1, last = -1;
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        if (bitmap->rgba[(y * 32 + x) * 4 + 3] > 128) {
          if (first < 0) first = y;
          last = y;
        }
      }
    }
    return last - first + 1;
  };
  EXPECT_GT(coverage_rows("88"), coverage_rows("888"));
  EXPECT_EQ(coverage_rows("\u2014"), 2);  // the dash counts as one character: large font, thick stroke
}

TEST(TrayIconBitmapTest, ThreeDigitValuesFitTheIconWhole) {
  // A clipped figure touches both edges of the picture; a whole one leaves them clear.
  for (const auto size : {16u, 22u, 24u, 32u}) {
    for (const std::string_view value : {"100", "999", "888"}) {
      const auto bitmap = render_tray_icon_bitmap({"\u2191K", value, size, kWhite, kWhite});
      ASSERT_TRUE(bitmap) << bitmap.error();
      int edge = 0, inside = 0;
      for (std::uint32_t y = icon_top_band(size); y < size; ++y) {
        for (std::uint32_t x = 0; x < size; ++x) {
          const auto alpha = bitmap->rgba[(y * size + x) * 4 + 3];
          if (alpha == 0) continue;
          ++(x == 0 || x + 1 == size ? edge : inside);
        }
      }
      EXPECT_EQ(edge, 0) << value << " at " << size << " px is cut at the edges";
      EXPECT_GT(inside, static_cast<int>(size)) << value << " at " << size << " px";
    }
  }
}

// WCAG contrast of two opaque colours.
double contrast(const IconColour& a, const IconColour& b) {
  const auto luminance = [](const IconColour& c) {
    const auto linear = [](std::uint8_t v) {
      const double s = v / 255.0;
      return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.red) + 0.7152 * linear(c.green) + 0.0722 * linear(c.blue);
  };
  const double la = luminance(a) + 0.05, lb = luminance(b) + 0.05;
  return la > lb ? la / lb : lb / la;
}

// The strongest contrast any pixel of the picture, laid over the panel, has with the panel.
double strongest_contrast_over(const IconBitmap& bitmap, const IconColour& panel) {
  double strongest = 1;
  for (std::size_t i = 0; i < bitmap.rgba.size(); i += 4) {
    const double alpha = bitmap.rgba[i + 3] / 255.0;
    const auto over = [&](std::uint8_t front, std::uint8_t back) {
      return static_cast<std::uint8_t>(std::lround(front * alpha + back * (1 - alpha)));
    };
    const IconColour shown{over(bitmap.rgba[i], panel.red), over(bitmap.rgba[i + 1], panel.green),
                           over(bitmap.rgba[i + 2], panel.blue)};
    strongest = std::max(strongest, contrast(shown, panel));
  }
  return strongest;
}

TEST(TrayIconBitmapTest, AnOutlinedFigureReadsOnLightAndDarkPanels) {
  const IconColour light_panel{240, 240, 240};
  const IconColour dark_panel{32, 32, 32};
  const auto plain = render_tray_icon_bitmap({"C", "42", 24, kWhite, kWhite});
  ASSERT_TRUE(plain.has_value());
  EXPECT_LT(strongest_contrast_over(*plain, light_panel), 1.2) << "white alone vanishes on a light panel";

  IconText outlined{"C", "42", 24, kWhite, kWhite};
  outlined.outline = IconColour{24, 24, 24};
  const auto drawn = render_tray_icon_bitmap(outlined);
  ASSERT_TRUE(drawn.has_value());
  EXPECT_GE(strongest_contrast_over(*drawn, light_panel), 4.5);
  EXPECT_GE(strongest_contrast_over(*drawn, dark_panel), 4.5);
  // The rim surrounds the strokes: more of the picture is covered, and the strokes keep their colour.
  std::size_t plain_covered = 0, outlined_covered = 0;
  for (std::size_t i = 3; i < drawn->rgba.size(); i += 4) {
    plain_covered += plain->rgba[i] > 0;
    outlined_covered += drawn->rgba[i] > 0;
    if (plain->rgba[i] == 255) {
      EXPECT_EQ(drawn->rgba[i - 3], 255);
    }
  }
  EXPECT_GT(outlined_covered, plain_covered);
}

TEST(TrayIconBitmapTest, APictureIsWrittenForItsOwnerOnlyWhateverTheUmask) {
  test_support::TempFolder folder{"tray-picture"};
  test_support::ScopedUmask open_to_all(0);
  const auto path = folder.path() / "memory-1.png";
  ASSERT_TRUE(write_icon_png(2, std::vector<std::uint8_t>(16, 255), path));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto* written = cairo_image_surface_create_from_png(path.c_str());
  EXPECT_EQ(cairo_surface_status(written), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(written), 2);
  cairo_surface_destroy(written);
}

TEST(TrayIconBitmapTest, RefusesSizesItCannotHold) {
  EXPECT_EQ(render_tray_icon_bitmap({"C", "1", 0, kWhite, kWhite}).error(), "display_bitmap");
  EXPECT_EQ(render_tray_icon_bitmap({"C", "1", 65, kWhite, kWhite}).error(), "display_bitmap");
}

}  // namespace
}  // namespace quillmere::desktop::tray
