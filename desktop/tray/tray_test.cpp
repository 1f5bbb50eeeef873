#include "desktop/tray/tray.h"

#include <gtest/gtest.h>

#include "desktop/testdata/test_app.h"

namespace quillmere::desktop::tray {
namespace {

// Without windows there is no status area to show in: the icon is silent, takes every call and
// never reports a menu choice, so the program runs on unchanged.
TEST(Tray, WithoutWindowsTheIconIsSilentAndTakesEveryCall) {
  testing::TestApp app;
  bool chosen = false;
  auto icon = create_tray(app.handle(), {"quillmere-test",
                                         "Quillmere",
                                         {},
                                         "Quillmere",
                                         {{"open", "Open"}},
                                         [&](const std::string&) { chosen = true; },
                                         [&](std::int32_t, std::int32_t) { chosen = true; }});
  ASSERT_TRUE(icon);
  EXPECT_FALSE(icon->is_shown());
  icon->set_menu({{"quit", "Quit"}, {"", "", true, true}});
  icon->set_picture({2, std::vector<std::uint8_t>(16, 255)});
  icon->set_tooltip("Quillmere\nCPU 3%");
  icon->set_visible(false);
  app.handle().event_loop().run_pending();
  EXPECT_FALSE(chosen);
}

}  // namespace
}  // namespace quillmere::desktop::tray
