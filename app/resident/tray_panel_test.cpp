#include "app/resident/tray_panel.h"

#include <gtest/gtest.h>

#include "app/commands/command_test_support.h"
#include "app/main_window/main_window_restore.h"
#include "app/resident/monitoring_commands.h"
#include "app/resident/resident_runtime.h"

namespace quillmere::app::resident {
namespace {

using commands::testing::CommandHarness;

class TrayPanelTest : public ::testing::Test {
 protected:
  TrayPanelTest() {
    register_resident_monitoring_commands(harness.registry());
    auto app = harness.app().handle();
    app.manage(std::make_shared<main_window::MonitorWorkAreas>(main_window::MonitorWorkAreas{[] {
      return std::vector<desktop::plugins::MonitorArea>{{0, 0, 1920, 1040}, {1920, 0, 1280, 1024}};
    }}));
  }
  ~TrayPanelTest() override { stop_resident(harness.app().handle()); }
  desktop::host::Window::State panel() { return harness.app().handle().window("tray-panel")->state(); }

  CommandHarness harness;
};

TEST_F(TrayPanelTest, OpensAtTheTopRightOfThePrimaryWorkAreaAndHidesOnCloseOrFocusLoss) {
  // Before the monitor runs there is nothing to show.
  EXPECT_EQ(harness.call("resident_open_panel").text, "null");

  ASSERT_TRUE(start_resident(harness.app().handle()).has_value());
  const auto opened = harness.call("resident_open_panel");
  ASSERT_TRUE(opened.ok) << opened.text;
  auto shown = panel();
  EXPECT_TRUE(shown.visible);
  EXPECT_TRUE(shown.focused);
  EXPECT_EQ(shown.x, 1530);
  EXPECT_EQ(shown.y, 6);
  const auto state = *harness.app().handle().state<ResidentState>();
  EXPECT_TRUE(state->panel_visible.load());

  auto app = harness.app().handle();
  auto window = app.window("tray-panel");
  desktop::host::WindowEvent close;
  close.kind = desktop::host::WindowEvent::Kind::CloseRequested;
  handle_resident_panel_window_event(app, *window, close);
  EXPECT_TRUE(close.prevent_close);
  EXPECT_FALSE(panel().visible);
  EXPECT_FALSE(state->panel_visible.load());

  ASSERT_TRUE(harness.call("resident_open_panel").ok);
  desktop::host::WindowEvent blur;
  blur.kind = desktop::host::WindowEvent::Kind::Focused;
  blur.focused = false;
  handle_resident_panel_window_event(app, *window, blur);
  EXPECT_FALSE(panel().visible);
  EXPECT_NE(app.window("tray-panel"), nullptr);

  EXPECT_EQ(harness.call("resident_panel_ready").text, "null");
  EXPECT_TRUE(state->panel_ready.load());
}

TEST_F(TrayPanelTest, TheShownMetricIsSharedWithThePage) {
  ASSERT_TRUE(start_resident(harness.app().handle()).has_value());
  EXPECT_EQ(harness.call("resident_get_panel_metric").text, R"("cpu")");
  EXPECT_EQ(harness.call("resident_select_metric", {{"metric", "memory"}}).text, "null");
  EXPECT_EQ(harness.call("resident_get_panel_metric").text, R"("memory")");
  EXPECT_FALSE(harness.call("resident_select_metric", {{"metric", "gpu"}}).ok);
  EXPECT_FALSE(harness.call("resident_select_metric").ok);
  EXPECT_EQ(harness.call("resident_get_panel_metric").text, R"("memory")");
}

}  // namespace
}  // namespace quillmere::app::resident
