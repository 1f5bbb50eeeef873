#include "app/main_window/main_window_restore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/main_window/test_application.h"
#include "app/resident/main_window.h"
#include "test_support/waiting.h"

namespace quillmere::app::main_window {
namespace {

using desktop::host::Window;

std::vector<desktop::plugins::MonitorArea> monitors() { return {{0, 0, 2560, 1440}}; }
std::vector<desktop::plugins::MonitorArea> work_areas() { return {{0, 0, 2560, 1400}}; }

// The program's main window with a saved-state file, a monitor and a scale factor.
class MainWindowRestore {
 public:
  MainWindowRestore(std::optional<std::string> file, double scale,
                    const std::function<void(desktop::config::ApplicationContext&)>& adjust_context = {},
                    bool monitors_known = true)
      : window_state(std::make_shared<desktop::plugins::WindowStatePlugin>(
            main_window_state_settings(monitors_known ? monitors : nullptr))),
        application({window_state}, {}, adjust_context, [&](const std::filesystem::path& root) {
          if (!file) return;
          std::filesystem::create_directories(root / "config");
          std::ofstream(root / "config" / ".window-state.json") << *file;
        }) {
    auto app = application.handle();
    app.manage(window_state);
    app.manage(std::make_shared<MonitorWorkAreas>(work_areas));
    app.manage(std::make_shared<resident::MainWindowState>());
    app.add_window_observer([scale](const Window& window, desktop::host::WindowChange) {
      const_cast<Window&>(window).update([scale](Window::State& state) { state.scale_factor = scale; });
    });
    application.start();
  }

  // Opens the main window as start-up does and waits for its queued restore.
  Window::State open() {
    auto opened = resident::open_main_window(application.handle(), resident::Destination::main, "manual_launch");
    EXPECT_TRUE(opened) << opened.error();
    application.on_loop([] {});
    return application.handle().window("main")->state();
  }

  testing::LogCapture logs;
  std::shared_ptr<desktop::plugins::WindowStatePlugin> window_state;
  testing::TestApplication application;
};

std::string saved_main(std::uint32_t width, std::uint32_t height, std::int32_t x, std::int32_t y,
                       bool maximized = false, std::int32_t prev_x = 0, std::int32_t prev_y = 0) {
  return nlohmann::json({{"main",
                          {{"width", width},
                           {"height", height},
                           {"x", x},
                           {"y", y},
                           {"prev_x", prev_x},
                           {"prev_y", prev_y},
                           {"maximized", maximized},
                           {"visible", true},
                           {"decorated", true},
                           {"fullscreen", false}}}})
      .dump(2);
}

TEST(MainWindowRestore, AppliesTheSavedStateAndCorrectsASizeBelowTheMinimum) {
  auto without_minimum_width = [](desktop::config::ApplicationContext& context) {
    context.configuration.windows.front().min_width.reset();
  };
  struct Case {
    std::string name;
    std::optional<std::string> file;
    double scale;
    std::function<void(desktop::config::ApplicationContext&)> adjust;
    double width, height;
    std::int32_t x, y;
    bool maximized;
    std::string recovered;  // the recovery line's keys, or empty when there is none
    bool monitors_known = true;
  };
  const std::vector<Case> cases = {
      {"exactly the minimum at 1.5", saved_main(1500, 1050, 100, 80), 1.5, {}, 1000, 700, 100, 80, false, ""},
      {"too narrow at 1.5",
       saved_main(1499, 1200, 100, 80),
       1.5,
       {},
       1000,
       700,
       530,
       175,
       false,
       "restored_width=999.3333333333334 restored_height=800 minimum_width=1000 minimum_height=700"},
      {"too low",
       saved_main(1600, 600, 10, 10),
       1,
       {},
       1000,
       700,
       780,
       350,
       false,
       "restored_width=1600 restored_height=600 minimum_width=1000 minimum_height=700"},
      {"too low, no minimum width", saved_main(1600, 600, 10, 10), 1, without_minimum_width, 1600, 700, 480, 350, false,
       "restored_width=1600 restored_height=600 minimum_width=1600 minimum_height=700"},
      {"no saved state", std::nullopt, 1, {}, 1280, 800, 0, 0, false, ""},
      {"broken file", "{\"main\":", 1, {}, 1280, 800, 0, 0, false, ""},
      {"on a monitor that is gone",
       saved_main(1300, 900, 5000, 100, true, 5100, 200),
       1,
       {},
       1300,
       900,
       0,
       0,
       true,
       ""},
      {"maximized: back to its place before",
       saved_main(2000, 1200, 0, 0, true, 300, 200),
       1,
       {},
       2000,
       1200,
       300,
       200,
       true,
       ""},
      {"overlapping the monitor by no corner", saved_main(2800, 1700, -100, -100), 1, {}, 2800, 1700, 0, 0, false, ""},
      {"no monitor known", saved_main(1300, 900, 40, 30), 1, {}, 1300, 900, 0, 0, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainWindowRestore fixture(c.file, c.scale, c.adjust, c.monitors_known);
    auto state = fixture.open();
    EXPECT_DOUBLE_EQ(state.width, c.width);
    EXPECT_DOUBLE_EQ(state.height, c.height);
    EXPECT_EQ(state.x, c.x);
    EXPECT_EQ(state.y, c.y);
    EXPECT_EQ(state.maximized, c.maximized);
    EXPECT_FALSE(state.visible) << "restoring never shows the window";
    if (c.recovered.empty()) {
      EXPECT_EQ(fixture.logs.count("window_state_"), 0u);
    } else {
      EXPECT_EQ(fixture.logs.count("[quillmere_lib][WARN] window_state_size_recovered label=main " + c.recovered), 1u);
    }
  }
}

TEST(MainWindowRestore, LogsWhatItCouldNotCheck) {
  {
    MainWindowRestore fixture(std::nullopt, 1);
    restore_main_window_state(fixture.application.handle());
    EXPECT_EQ(fixture.logs.count("[quillmere_lib][WARN] window_state_restore_skipped reason=main_window_missing"), 1u);
  }
  {
    MainWindowRestore fixture(saved_main(900, 600, 0, 0), 0);
    fixture.open();
    EXPECT_EQ(fixture.logs.count("[quillmere_lib][WARN] window_state_validation_skipped "
                                 "reason=scale_factor_unavailable error="),
              1u);
  }
}

class SecondStart : public ::testing::Test {
 protected:
  SecondStart() : fixture(std::nullopt, 1) {
    // The running instance's window, loaded and then hidden to the tray.
    EXPECT_TRUE(fixture.open().width > 0);
    EXPECT_TRUE(resident::mark_main_window_ready(app()));
    app().window("main")->update([](Window::State& state) { state.visible = false; });
    fixture.application.on_loop([] {});
  }
  desktop::host::AppHandle app() { return fixture.application.handle(); }
  bool main_visible() { return app().window("main")->state().visible; }

  MainWindowRestore fixture;
};

TEST_F(SecondStart, WithoutArgumentsShowsTheRunningWindow) {
  for (const auto& arguments : {std::vector<std::string>{"/usr/bin/quillmere"},
                                std::vector<std::string>{"/usr/bin/quillmere", "/home/user/file.txt"}}) {
    app().window("main")->update([](Window::State& state) { state.visible = false; });
    resident::handle_second_instance(app(), false, arguments, "/home/user");
    EXPECT_TRUE(testing::eventually([&] { return main_visible(); }));
  }
  EXPECT_TRUE(testing::eventually([&] {
    return fixture.logs.count(
               "[quillmere_lib::resident::main_window][INFO] main_window_open_requested "
               "source=manual_relaunch") == 2;
  }));
}

TEST_F(SecondStart, InTheBackgroundOrDuringTheUpdatePromptDoesNothing) {
  resident::handle_second_instance(app(), false, {"/usr/bin/quillmere", "--background"}, "/");
  resident::handle_second_instance(app(), true, {"/usr/bin/quillmere"}, "/");
  // A window opened by mistake would be opened from another thread.
  test_support::leave_time_for_what_must_not_happen();
  fixture.application.on_loop([] {});
  EXPECT_FALSE(main_visible());
  EXPECT_EQ(fixture.logs.count("manual_relaunch"), 0u);
}

}  // namespace
}  // namespace quillmere::app::main_window
