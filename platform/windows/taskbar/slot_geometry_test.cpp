#include "platform/windows/taskbar/slot_geometry.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmere::platform::windows::taskbar {
namespace {

TEST(SlotGeometry, LayoutKindFromBuildAndAlignment) {
  struct Case {
    std::u16string build;
    std::optional<std::uint32_t> alignment;
    bool unreadable;
    TaskbarLayoutKind expected;
  };
  using K = TaskbarLayoutKind;
  const std::vector<Case> cases = {
      {u"19045", std::nullopt, false, K::windows10},
      {u"10240", 0, false, K::windows10},
      {u"21999", 0, false, K::windows10},
      {u"22631", std::nullopt, false, K::windows11_centered},
      {u"22631", 1, false, K::windows11_centered},
      {u"22631", 0, false, K::windows11_left_aligned},
      {u"22631", 2, false, K::unknown},
      {u"22631", std::nullopt, true, K::unknown},
      {u"9600", std::nullopt, false, K::unknown},
      {u"+22000", std::nullopt, false, K::windows11_centered},
      {u"22000a", std::nullopt, false, K::unknown},
      {u"", std::nullopt, false, K::unknown},
      {u"4294967296", std::nullopt, false, K::unknown},
      {std::u16string(u"19045\0junk", 10), 0, false, K::windows10},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(layout_kind_from(c.build, c.alignment, c.unreadable), c.expected)
        << std::string(c.build.begin(), c.build.end());
  }
}

TEST(SlotGeometry, FullScreenTest) {
  const Bounds monitor{0, 0, 1920, 1080};
  EXPECT_TRUE(covers_monitor({-8, -8, 1928, 1088}, monitor, false, false));  // borderless, overhanging
  EXPECT_FALSE(covers_monitor({-8, -8, 1928, 1088}, monitor, true, true));   // maximised with a caption
  EXPECT_TRUE(covers_monitor(monitor, monitor, true, false));
  EXPECT_FALSE(covers_monitor({-1, 0, 1920, 1080}, monitor, true, false));
  EXPECT_FALSE(covers_monitor(monitor, {0, 0, 0, 1080}, false, false));
  EXPECT_FALSE(covers_monitor({0, 0, 1920, 1000}, monitor, false, false));
}

TEST(SlotGeometry, StartMenuAndSearchAreShellWindows) {
  const std::u16string_view core = u"Windows.UI.Core.CoreWindow";
  EXPECT_TRUE(is_start_menu_shell_window(core, u"startmenuexperiencehost.EXE", true));
  EXPECT_TRUE(is_start_menu_shell_window(core, u"SearchHost.exe", true));
  EXPECT_FALSE(is_start_menu_shell_window(core, u"SearchHost.exe", false));
  EXPECT_FALSE(is_start_menu_shell_window(u"windows.ui.core.corewindow", u"SearchHost.exe", true));
  EXPECT_FALSE(is_start_menu_shell_window(core, u"Calculator.exe", true));
}

TEST(SlotGeometry, FreeSlotSearch) {
  const Bounds band{0, 0, 1000, 40};
  const std::vector<Bounds> one{{100, 0, 200, 40}};
  const std::vector<Bounds> wide{{40, 0, 990, 40}};
  EXPECT_EQ(find_free_taskbar_slot(band, one, 60, 30, 4, false, false), (Bounds{4, 5, 64, 35}));
  EXPECT_EQ(find_free_taskbar_slot(band, one, 60, 30, 4, true, true), (Bounds{936, 5, 996, 35}));
  // An explicit edge never falls back to a run further inside.
  EXPECT_EQ(find_free_taskbar_slot(band, wide, 60, 30, 4, false, false), std::nullopt);
  EXPECT_EQ(find_free_taskbar_slot(band, wide, 60, 30, 4, true, true), std::nullopt);
  // Automatic placement skips a run too short for the window.
  const std::vector<Bounds> near_start{{40, 0, 100, 40}};
  EXPECT_EQ(find_free_taskbar_slot(band, near_start, 60, 30, 4, false, true), (Bounds{104, 5, 164, 35}));
  // Obstacles off the band, or without width, do not count.
  const std::vector<Bounds> elsewhere{{0, 100, 1000, 140}, {500, 0, 500, 40}};
  EXPECT_EQ(find_free_taskbar_slot(band, elsewhere, 60, 30, 4, true, false), (Bounds{936, 5, 996, 35}));
  EXPECT_EQ(find_free_taskbar_slot(band, {}, 60, 41, 4, true, false), std::nullopt);
  // A vertical band is searched along its length; its right edge is the bottom.
  EXPECT_EQ(find_free_taskbar_slot({0, 0, 48, 1000}, {}, 40, 30, 4, true, false), (Bounds{4, 966, 44, 996}));
}

TEST(SlotGeometry, BandSplit) {
  const Bounds band{0, 0, 1000, 40};
  EXPECT_EQ(split_band_for_slot(band, 120, 40, 4, true), (BandSplit{{0, 0, 872, 40}, {876, 0, 996, 40}}));
  EXPECT_EQ(split_band_for_slot(band, 120, 40, 4, false), (BandSplit{{128, 0, 1000, 40}, {4, 0, 124, 40}}));
  // The buttons keep at least max(12 × gap, thickness + 1): exactly that still fits.
  EXPECT_TRUE(split_band_for_slot({0, 0, 176, 40}, 120, 40, 4, true));
  EXPECT_FALSE(split_band_for_slot({0, 0, 175, 40}, 120, 40, 4, true));
  EXPECT_TRUE(split_band_for_slot({0, 0, 240, 10}, 100, 10, 10, true));
  EXPECT_FALSE(split_band_for_slot({0, 0, 239, 10}, 100, 10, 10, true));
  EXPECT_TRUE(split_band_for_slot({0, 0, 143, 40}, 100, 40, 1, true));
  EXPECT_FALSE(split_band_for_slot({0, 0, 142, 40}, 100, 40, 1, true));
  // Vertical: the right edge is the bottom, the left edge the top.
  const auto bottom = split_band_for_slot({0, 0, 48, 1000}, 40, 30, 4, true);
  ASSERT_TRUE(bottom);
  EXPECT_EQ(bottom->list, (Bounds{0, 0, 48, 962}));
  EXPECT_EQ(bottom->slot, (Bounds{4, 966, 44, 996}));
  EXPECT_EQ(split_band_for_slot({0, 0, 48, 1000}, 40, 30, 4, false)->slot, (Bounds{4, 4, 44, 34}));
  EXPECT_FALSE(split_band_for_slot(band, 120, 40, 0, true));
  // A band wider than 32 bits can count is measured without overflowing.
  EXPECT_EQ(split_band_for_slot({-2147483600, 0, 2147483000, 40}, 120, 40, 4, true)->slot,
            (Bounds{2147482876, 0, 2147482996, 40}));
}

TEST(SlotGeometry, RestoreGivesBackOnlyWhatIsStillOurs) {
  const Bounds original{0, 0, 1000, 40};
  const Bounds applied{0, 0, 872, 40};
  EXPECT_EQ(rect_to_restore({0, 2, 872, 38}, original, applied), (Bounds{0, 2, 1000, 38}));
  // Somebody else laid the list out since.
  EXPECT_EQ(rect_to_restore({0, 0, 900, 40}, original, applied), (Bounds{0, 0, 900, 40}));
  // Vertical lists compare their ends along the band.
  EXPECT_EQ(rect_to_restore({2, 0, 46, 962}, {0, 0, 48, 1000}, {0, 0, 48, 962}), (Bounds{2, 0, 46, 1000}));
  // The taskbar changed orientation meanwhile.
  EXPECT_EQ(rect_to_restore({0, 0, 48, 872}, original, applied), (Bounds{0, 0, 48, 872}));
}

}  // namespace
}  // namespace quillmere::platform::windows::taskbar
