#include "app/resident/tray_panel.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/commands/command_test_support.h"
#include "app/resident/monitoring_commands.h"
#include "app/resident/resident_runtime.h"
#include "core/operations/area_services_for_tests.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/waiting.h"

namespace quillmere::app::resident {
namespace {

using commands::testing::CommandHarness;

bool logged(const test_support::LogCapture& log, std::string_view line) {
  return log.text().find(line) != std::string::npos;
}

class TrayPanelTest : public ::testing::Test {
 protected:
  TrayPanelTest() {
    register_resident_monitoring_commands(harness.registry(), core::operations::testing::own_processes_port(platform::host::testing::ClockForTests{}.clock()));
    auto app = harness.app().handle();
    auto screen = std::make_shared<PanelScreen>();
    // Two monitors side by side, the first with a taskbar along its bottom.
    screen->monitors = [] {
      desktop::window_mode::Monitor first{"first", 0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.0, true};
      desktop::window_mode::Monitor second{"second", 1920, 0, 1280, 1024, 1920, 0, 1280, 1024, 1.0, false};
      return std::expected<std::vector<desktop::window_mode::Monitor>, std::string>(
          std::vector<desktop::window_mode::Monitor>{first, second});
    };
    screen->pointer = [this] { return pointer; };
    screen->focus_under_pointer = [] { return false; };
    app.manage(screen);
    app.manage(places);
  }
  ~TrayPanelTest() override { stop_resident(harness.app().handle()); }
  desktop::host::Window::State panel() { return harness.app().handle().window("tray-panel")->state(); }

  desktop::host::WindowEvent focus(bool focused) {
    desktop::host::WindowEvent event;
    event.kind = desktop::host::WindowEvent::Kind::Focused;
    event.focused = focused;
    return event;
  }

  CommandHarness harness;
  std::shared_ptr<TrayIconPlaces> places = std::make_shared<TrayIconPlaces>();
  std::optional<desktop::window_mode::PointerState> pointer;
};

TEST_F(TrayPanelTest, OpensAtTheTopRightOfThePrimaryWorkAreaAndHidesOnCloseOrFocusLoss) {
  // Before the monitor runs there is nothing to show.
  EXPECT_EQ(harness.call("resident_open_panel").text, "null");

  ASSERT_TRUE(start_resident(harness.app().handle(), {.clock = platform::host::testing::ClockForTests{}.clock()}).has_value());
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

TEST_F(TrayPanelTest, BeforeTheMonitorRunsEachReadingCommandFailsWithItsOwnText) {
  // The monitor is not started while the runtime update prompt is up; a page may still ask.
  struct Case {
    std::string_view command;
    std::string_view logged;
  };
  for (const Case& c : {Case{"monitoring_get_reading", "monitoring state unavailable"},
                        Case{"resident_get_catalogue", "resource catalogue unavailable"},
                        Case{"resident_get_panel_metric", "panel metric unavailable"},
                        Case{"resident_get_preferences", "resident preferences unavailable"}}) {
    SCOPED_TRACE(c.command);
    test_support::LogCapture log;
    const auto answer = harness.call(std::string(c.command));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, R"({"code":"operationFailed","details":{"operation":")" + std::string(c.command) +
                               R"("},"retryable":true})");
    EXPECT_TRUE(logged(log, "[quillmere_lib::commands::error][ERROR] command_failed operation=" +
                                std::string(c.command) + " error=" + std::string(c.logged) + "\n"));
  }
}

TEST_F(TrayPanelTest, TheShownMetricIsSharedWithThePage) {
  ASSERT_TRUE(start_resident(harness.app().handle(), {.clock = platform::host::testing::ClockForTests{}.clock()}).has_value());
  EXPECT_EQ(harness.call("resident_get_panel_metric").text, R"("cpu")");
  EXPECT_EQ(harness.call("resident_select_metric", {{"metric", "memory"}}).text, "null");
  EXPECT_EQ(harness.call("resident_get_panel_metric").text, R"("memory")");
  EXPECT_FALSE(harness.call("resident_select_metric", {{"metric", "gpu"}}).ok);
  EXPECT_FALSE(harness.call("resident_select_metric").ok);
  EXPECT_EQ(harness.call("resident_get_panel_metric").text, R"("memory")");
}

TEST_F(TrayPanelTest, ASecondClickOnTheSameIconClosesThePanelAndAnotherIconMovesIt) {
  auto app = harness.app().handle();
  ASSERT_TRUE(start_resident(app, {.clock = platform::host::testing::ClockForTests{}.clock()}).has_value());
  const auto state = *app.state<ResidentState>();
  // The CPU icon sits in the taskbar below the first monitor's work area, the memory icon on the
  // second monitor's top edge.
  places->note("resident-cpu", {1784, 1044, 32, 32});
  places->note("resident-memory", {2500, 0, 32, 32});
  state->panel_metric.store(core::system_resources::MetricId::disk);
  test_support::LogCapture log;

  // Hidden: the panel opens above the icon on the icon's metric.
  ASSERT_TRUE(handle_resident_panel_entry(app, "resident-cpu", core::system_resources::MetricId::cpu));
  EXPECT_TRUE(panel().visible);
  EXPECT_EQ(panel().x, 1530);
  EXPECT_EQ(panel().y, 424);
  EXPECT_EQ(state->panel_metric.load(), core::system_resources::MetricId::cpu);
  EXPECT_TRUE(logged(log, "resident_panel_entry source=resident-cpu switching=false metric=Cpu"));
  EXPECT_TRUE(logged(log, "resident_panel_positioned scale=1 x=1530 y=424 width=390 height=610"));
  EXPECT_TRUE(logged(log, "resident_panel_show_dispatched elapsed_ms="));

  // Another icon while shown: the panel moves under it and shows that icon's metric.
  ASSERT_TRUE(handle_resident_panel_entry(app, "resident-memory", core::system_resources::MetricId::memory));
  EXPECT_TRUE(panel().visible);
  EXPECT_EQ(panel().x, 2516 - 195);
  EXPECT_EQ(panel().y, 6);
  EXPECT_EQ(state->panel_metric.load(), core::system_resources::MetricId::memory);
  EXPECT_TRUE(logged(log, "resident_panel_entry source=resident-memory switching=true metric=Memory"));

  // The same icon again closes it; a taskbar item of the same kind is another source.
  ASSERT_TRUE(handle_resident_panel_entry(app, "resident-memory", core::system_resources::MetricId::memory));
  EXPECT_FALSE(panel().visible);
  EXPECT_FALSE(state->panel_visible.load());
  EXPECT_TRUE(logged(log, "resident_panel_entry source=resident-memory action=hide reason=repeated_click"));
  // An entry that names no metric leaves the panel on the one it had.
  ASSERT_TRUE(handle_resident_panel_entry(app, "resident-memory", std::nullopt));
  EXPECT_TRUE(panel().visible);
  EXPECT_EQ(state->panel_metric.load(), core::system_resources::MetricId::memory);
  ASSERT_TRUE(handle_resident_panel_entry(app, "taskbar-resident-memory", std::nullopt));
  EXPECT_TRUE(panel().visible);

  // The command reopens where the last entry was; with no known place the panel goes top right.
  ASSERT_TRUE(harness.call("resident_hide_panel").ok);
  ASSERT_TRUE(handle_resident_panel_entry(app, "resident-disk", core::system_resources::MetricId::disk));
  EXPECT_EQ(panel().x, 1530);
  EXPECT_EQ(panel().y, 6);
  // Hidden again, the memory icon opens the panel on memory.
  ASSERT_TRUE(harness.call("resident_hide_panel").ok);
  ASSERT_TRUE(handle_resident_panel_entry(app, "resident-memory", core::system_resources::MetricId::memory));
  EXPECT_EQ(harness.call("resident_get_panel_metric").text, R"("memory")");
  EXPECT_TRUE(logged(log, "resident_panel_entry source=resident-memory switching=false metric=Memory"));
}

TEST_F(TrayPanelTest, AFocusLossFromAClickOnTheIconIsLeftToThatClick) {
  auto app = harness.app().handle();
  ASSERT_TRUE(start_resident(app, {.clock = platform::host::testing::ClockForTests{}.clock()}).has_value());
  places->note("resident-cpu", {1784, 1044, 32, 32});
  ASSERT_TRUE(handle_resident_panel_entry(app, "resident-cpu", std::nullopt));
  auto window = app.window("tray-panel");
  test_support::LogCapture log;

  handle_resident_panel_window_event(app, *window, focus(true));
  EXPECT_TRUE(logged(log, "resident_panel_focus_changed focused=true"));
  EXPECT_TRUE(logged(log, "resident_panel_focused elapsed_ms="));

  // Pressed on the icon: the panel stays, and the click's release closes it as a repeated click.
  pointer = desktop::window_mode::PointerState{1800, 1060, true};
  window->record([](desktop::host::Window::State& s) { s.focused = false; });
  handle_resident_panel_window_event(app, *window, focus(false));
  EXPECT_TRUE(panel().visible);
  EXPECT_TRUE(logged(log, "resident_panel_blur_deferred reason=tray_interaction"));
  ASSERT_TRUE(handle_resident_panel_entry(app, "resident-cpu", std::nullopt));
  EXPECT_FALSE(panel().visible);

  // Pressed on the icon and released elsewhere: no click follows, and the pointer leaving the
  // icon hides the unfocused panel.
  ASSERT_TRUE(handle_resident_panel_entry(app, "resident-cpu", std::nullopt));
  handle_resident_panel_window_event(app, *window, focus(true));
  window->record([](desktop::host::Window::State& s) { s.focused = false; });
  handle_resident_panel_window_event(app, *window, focus(false));
  EXPECT_TRUE(panel().visible);
  pointer = desktop::window_mode::PointerState{900, 500, false};
  EXPECT_TRUE(test_support::wait_until([&] {
    // The pointer is looked at again once a watch interval has passed on the app's clock.
    harness.app().time().advance(std::chrono::milliseconds(150));
    app.event_loop().run_pending();
    return !panel().visible;
  }));

  // Focus lost anywhere else hides at once.
  ASSERT_TRUE(handle_resident_panel_entry(app, "resident-cpu", std::nullopt));
  handle_resident_panel_window_event(app, *window, focus(false));
  EXPECT_FALSE(panel().visible);
}

}  // namespace
}  // namespace quillmere::app::resident
