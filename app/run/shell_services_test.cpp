#include "app/run/shell_services.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/main_window/main_window_restore.h"
#include "app/resident/main_window_commands.h"
#include "app/product/service_overrides.h"
#include "app/run/application_run.h"
#include "core/shared/storage_paths/storage_paths.h"
#include "desktop/testdata/fixture_assets.h"
#include "platform/host/clock_for_tests.h"
#include "platform/host/process_launcher_test_support.h"
#include "test_support/scoped_environment_variable.h"
#include "test_support/temp_folder.h"
#include "test_support/refusing_port.h"

namespace quillmere::app::run {
namespace {

namespace storage = core::shared::storage_paths;
using desktop::host::RunEvent;

// The program's own start with the installed services: the page's ready handshake brings the window
// up, closing it without a resident monitor ends the run, and its state is saved for next time.
TEST(InstalledShellServices, AStartShowsTheMainWindowOnceItsPageIsReadyAndSavesItsStateAtExit) {
  test_support::TempFolder base;
  // The installed update scheduler runs (and is stopped at exit); a check it makes goes nowhere.
  const test_support::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const std::string endpoint = "https://" + refusing.address() + "/update";
  test_support::ScopedEnvironmentVariable nowhere(product::kUpdateEndpointVariable, endpoint.c_str());
  const platform::host::testing::ClockForTests time;
  RunOptions options(time.clock());
  options.arguments = {"/usr/bin/quillmere"};
  options.services = installed_shell_services(platform::host::testing::ClockForTests{}.clock());
  options.services.start_resident = nullptr;  // this start has no resident monitor
  options.register_commands = resident::register_main_window_commands;
  options.assets = &desktop::assets::fixture_asset_table();
  options.resolve_storage_paths = [&] { return storage::build_application_storage_paths(base.path(), base.path()); };
  options.serve_pages = false;
  options.host_plugins = [](const std::vector<std::string>&, SecondInstanceCallback, const platform::host::Clock&) {
    HostPlugins plugins;
    plugins.window_state =
        std::make_shared<desktop::plugins::WindowStatePlugin>(main_window::main_window_state_settings());
    return plugins;
  };

  std::thread page;
  std::promise<std::string> ready_answer;
  std::filesystem::path config;
  bool visible_at_start = true;
  options.observe = [&](AppHandle& app, const RunEvent& event) {
    if (event.kind != RunEvent::Kind::Ready) return;
    config = app.paths().config;
    auto main = app.window("main");
    ASSERT_NE(main, nullptr);
    visible_at_start = main->state().visible;
    main->update([](desktop::host::Window::State& state) { state.width = 1100; });
    // The page loads, reports ready, and the user closes the window.
    page = std::thread([app, main, &ready_answer] {
      auto answer = std::make_shared<std::promise<std::string>>();
      app.dispatch(desktop::bridge::InvokeCall(
          "resident_main_ready", nlohmann::json::object(), {}, main->webview(), desktop::bridge::Origin::Local,
          [answer](desktop::bridge::InvokeResponse response) { answer->set_value(response.json); }));
      ready_answer.set_value(answer->get_future().get());
      app.post([app, main] {
        desktop::host::WindowEvent close;
        close.kind = desktop::host::WindowEvent::Kind::CloseRequested;
        app.window_event(*main, close);
      });
    });
  };

  core::shared::operations::OperationCoordinator coordinator(base.path() / "runtime",
                                                             platform::host::testing::ClockForTests{}.steady());
  platform::host::testing::RecordingLauncher launcher;
  EXPECT_EQ(run_application(std::move(options), {.launcher = launcher}, coordinator), 0);
  page.join();
  EXPECT_FALSE(visible_at_start) << "the window waits for its page";
  EXPECT_EQ(ready_answer.get_future().get(), "\"main\"");

  std::ifstream in(config / ".window-state.json");
  std::stringstream text;
  text << in.rdbuf();
  auto saved = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << text.str();
  EXPECT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved["main"]["width"], 1100);
  EXPECT_EQ(saved["main"]["visible"], true);
}

}  // namespace
}  // namespace quillmere::app::run
