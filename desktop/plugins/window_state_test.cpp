#include "desktop/plugins/window_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop/testdata/fixture_context.h"
#include "desktop/testdata/test_app.h"

namespace quillmere::desktop::plugins {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WindowStateFile, ReadsTolerantlyAndWritesFieldsInOrder) {
  testing::TestApp app;
  auto file = app.root() / ".window-state.json";
  std::ofstream(file) << R"({"main":{"maximized":true,"x":-20,"height":900,"width":1500,"extra":1,"y":40},
                            "other":{"width":"wide"}, "ignored": 5})";
  auto states = read_window_states(file);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states["main"], (SavedWindowState{1500, 900, -20, 40, 0, 0, true, true, true, false}));
  EXPECT_TRUE(states["other"].is_empty());
  EXPECT_FALSE(states["main"].is_empty());

  ASSERT_TRUE(write_window_states(file, {{"main", {1280, 800, 10, 20, 10, 20, false, true, false, false}}}));
  EXPECT_EQ(read_text(file),
            "{\n  \"main\": {\n    \"width\": 1280,\n    \"height\": 800,\n    \"x\": 10,\n    \"y\": 20,\n"
            "    \"prev_x\": 10,\n    \"prev_y\": 20,\n    \"maximized\": false,\n    \"visible\": true,\n"
            "    \"decorated\": false,\n    \"fullscreen\": false\n  }\n}");
  std::ofstream(file) << "not json";
  EXPECT_TRUE(read_window_states(file).empty());
}

TEST(WindowStatePlugin, RestoresOnRequestWithinAMonitorAndSavesTrackedWindowsAtExit) {
  std::vector<MonitorArea> monitors{{0, 0, 1920, 1080}};
  WindowStatePlugin::Settings settings;
  settings.track = [](const std::string& label) { return label == "main"; };
  settings.skip_initial_restore = {"main"};
  settings.monitors = [&] { return monitors; };
  auto plugin = std::make_shared<WindowStatePlugin>(settings);

  // The saved file must exist before the plugin reads it at build.
  std::string pattern = (fs::temp_directory_path() / "qm-ws-XXXXXX").string();
  fs::path root = ::mkdtemp(pattern.data());
  ASSERT_TRUE(write_window_states(root / "config" / ".window-state.json",
                                  {{"main", {1500, 900, 100, 50, 100, 50, true, true, false, false}}}));
  auto built = host::AppBuilder(testing::fixture_clock())
                   .plugin(plugin)
                   .paths({root / "data", root / "config", root / "cache", root / "logs", root / "runtime"})
                   .build(testing::fixture_context(assets::fixture_asset_table()));
  ASSERT_TRUE(built);
  auto handle = built->handle();
  auto main = *handle.create_window(testing::window_definition("main"));
  EXPECT_EQ(main->state().width, 800) << "main is left for the program to restore";

  plugin->restore(*main, kStateSize | kStatePosition | kStateMaximized);
  auto restored = main->state();
  EXPECT_EQ(restored.width, 1500);
  EXPECT_EQ(restored.height, 900);
  EXPECT_EQ(restored.x, 100);
  EXPECT_TRUE(restored.maximized);
  EXPECT_TRUE(restored.decorated) << "decorations are not among the flags";

  // A place on a monitor that is no longer there is not restored.
  monitors = {{2000, 0, 1920, 1080}};
  main->update([](host::Window::State& s) { s.x = 7; });
  plugin->restore(*main, kStatePosition);
  EXPECT_EQ(main->state().x, 7);

  (void)handle.create_window(testing::window_definition("tray-panel"));
  main->update([](host::Window::State& s) {
    s.maximized = false;
    s.width = 1100;
    s.height = 720;
    s.x = 30;
  });
  handle.post([handle] { handle.exit(0); });
  EXPECT_EQ(built->run(), 0);
  auto saved = read_window_states(root / "config" / ".window-state.json");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved["main"].width, 1100u);
  EXPECT_EQ(saved["main"].x, 30);
  EXPECT_FALSE(saved["main"].maximized);
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace quillmere::desktop::plugins
