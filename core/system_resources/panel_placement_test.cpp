#include "core/system_resources/panel_placement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillmere::core::system_resources {
namespace {

TEST(PanelPlacementTest, ThePanelSitsBesideTheTaskbarAndStaysInsideTheWorkArea) {
  struct Case {
    const char* what;
    WorkArea area;
    std::optional<PanelPoint> anchor;
    PanelPlacement expected;
  };
  const Case cases[] = {
      {"bottom taskbar, clamped at the right", {0, 0, 1920, 1040, 1}, PanelPoint{1800, 1060}, {1530, 424, 390, 610}},
      {"top taskbar at scale 1.5, raised to the left edge",
       {0, 40, 1920, 1040, 1.5},
       PanelPoint{100, 20},
       {0, 49, 585, 915}},
      {"left taskbar", {60, 0, 1860, 1080, 1}, PanelPoint{30, 500}, {66, 195, 390, 610}},
      {"right taskbar, lowered to the bottom", {0, 0, 1860, 1080, 1}, PanelPoint{1890, 900}, {1464, 470, 390, 610}},
      {"work area lower than the panel", {0, 0, 1920, 500, 1}, PanelPoint{900, 520}, {705, 0, 390, 500}},
      {"no anchor: top right", {0, 0, 1920, 1040, 1}, std::nullopt, {1530, 6, 390, 610}},
  };
  for (const auto& test : cases) {
    const auto placed = place_panel(test.area, test.anchor);
    EXPECT_DOUBLE_EQ(placed.x, test.expected.x) << test.what;
    EXPECT_DOUBLE_EQ(placed.y, test.expected.y) << test.what;
    EXPECT_DOUBLE_EQ(placed.width, test.expected.width) << test.what;
    EXPECT_DOUBLE_EQ(placed.height, test.expected.height) << test.what;
  }
}

TEST(PanelPlacementTest, PixelsAreRoundedHalfAwayFromZeroAndSaturated) {
  EXPECT_EQ(panel_coordinate(-292.5), -293);
  EXPECT_EQ(panel_coordinate(292.5), 293);
  EXPECT_EQ(panel_coordinate(std::nan("")), 0);
  EXPECT_EQ(panel_coordinate(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(panel_coordinate(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(panel_extent(-4), 0u);
  EXPECT_EQ(panel_extent(389.5), 390u);
  EXPECT_EQ(panel_extent(1e12), std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace quillmere::core::system_resources
