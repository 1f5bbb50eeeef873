#include "app/main_window/window_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/main_window/test_application.h"

namespace quillmere::app::main_window {
namespace {

TEST(WindowStateFile, ReadsMembersInAnyOrderAndWritesThemInFieldOrder) {
  auto states = parse_window_states(R"({"main": {"maximized": true, "y": -20, "x": 1930, "width": 1500,
      "height": 1050, "prev_x": 2000, "prev_y": 40, "visible": false, "decorated": false, "fullscreen": false,
      "note": "ignored"}})");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states.at("main"), (SavedWindowState{1500, 1050, 1930, -20, 2000, 40, true, false, false, false}));
  EXPECT_EQ(serialize_window_states(states),
            "{\n  \"main\": {\n    \"width\": 1500,\n    \"height\": 1050,\n    \"x\": 1930,\n    \"y\": -20,\n"
            "    \"prev_x\": 2000,\n    \"prev_y\": 40,\n    \"maximized\": true,\n    \"visible\": false,\n"
            "    \"decorated\": false,\n    \"fullscreen\": false\n  }\n}");
  EXPECT_EQ(parse_window_states(serialize_window_states(states)), states);

  // A broken file loses every record, without an error.
  for (const auto* broken : {"", "{", "[]", R"({"main": {"width": -1}})", R"({"main": {"width": 5}})"}) {
    EXPECT_TRUE(parse_window_states(broken).empty()) << broken;
  }
  EXPECT_TRUE(SavedWindowState{}.is_empty());
  EXPECT_FALSE((SavedWindowState{.visible = false}).is_empty());
}

TEST(WindowStateFile, ARectangleIsSeenWhenACornerLiesOnAMonitor) {
  const std::vector<Monitor> monitors = {{.name = "left", .x = 0, .y = 0, .width = 1920, .height = 1080},
                                         {.name = "right", .x = 1920, .y = 0, .width = 1280, .height = 1024}};
  struct Case {
    std::int32_t x, y;
    std::uint32_t width, height;
    bool seen;
  };
  const std::vector<Case> cases = {
      {100, 100, 800, 600, true},     // inside
      {-700, -500, 800, 600, true},   // only the bottom-right corner is on a monitor
      {1919, 1079, 10, 10, true},     // the last pixel
      {-800, -600, 800, 600, true},   // bottom-right corner on the origin, which is included
      {-801, 1080, 800, 600, false},  // below the left monitor
      {3200, 0, 800, 600, false},     // right edge of the right monitor is excluded
      {5000, 200, 800, 600, false},   // a monitor that is gone
      {1800, 1024, 100, 100, true},   // top-left still on the left monitor
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_on_a_monitor(monitors, c.x, c.y, c.width, c.height), c.seen) << c.x << "," << c.y;
  }
  EXPECT_FALSE(is_on_a_monitor({}, 0, 0, 10, 10));
}

TEST(WindowStatePlugin, SavesOnlyTheMainWindowAtExit) {
  auto plugin = std::make_shared<WindowStatePlugin>();
  testing::TestApplication application({plugin});
  auto app = application.handle();
  auto definition = [](std::string label) {
    desktop::config::WindowDefinition d;
    d.label = std::move(label);
    return d;
  };
  auto main = *app.create_window(definition("main"));
  (void)app.create_window(definition("tray-panel"));
  (void)app.create_window(definition("memory-settings"));
  main->update([](desktop::app::Window::State& s) {
    s.width = 1200;
    s.height = 750;
    s.scale_factor = 2;
    s.x = 40;
    s.y = 30;
    s.maximized = false;
    s.visible = true;
  });
  application.start();
  application.stop();

  std::ifstream in(application.root() / "config" / ".window-state.json");
  std::stringstream text;
  text << in.rdbuf();
  auto saved = parse_window_states(text.str());
  ASSERT_EQ(saved.size(), 1u) << text.str();
  EXPECT_EQ(saved.at("main"), (SavedWindowState{2400, 1500, 40, 30, 40, 30, false, true, true, false}));
}

}  // namespace
}  // namespace quillmere::app::main_window
