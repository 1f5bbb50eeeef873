#include "app/resident/main_window.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>

#include "app/main_window/main_window_restore.h"
#include "app/main_window/test_application.h"
#include "app/resident/main_window_commands.h"
#include "app/resident/resident_state.h"
#include "test_support/waiting.h"

namespace quillmere::app::resident {
namespace {

using desktop::host::Window;
using desktop::host::WindowEvent;
using nlohmann::json;

desktop::config::WindowDefinition definition(std::string label) {
  desktop::config::WindowDefinition d;
  d.label = std::move(label);
  d.url = d.label + ".html";
  return d;
}

class MainWindowTest : public ::testing::Test {
 protected:
  MainWindowTest()
      : application(
            {std::make_shared<desktop::plugins::WindowStatePlugin>(main_window::main_window_state_settings())}) {
    app().manage(std::make_shared<MainWindowState>());
    application.start();
  }
  desktop::host::AppHandle app() const { return application.handle(); }

  void open(Destination destination) {
    auto opened = open_main_window(app(), destination, "panel");
    ASSERT_TRUE(opened) << opened.error();
    listen(app().window("main"));
    application.on_loop([] {});  // the queued restore
  }
  static void listen(const std::shared_ptr<Window>& window) {
    for (const auto* event : {"resident-open-page", "application-menu-open-about"}) {
      if (!window->webview()->listens_to(event)) window->webview()->add_listener(event);
    }
  }
  Window::State main_state() const { return app().window("main")->state(); }
  // The events a page received, as "name payload".
  std::vector<std::string> events_of(std::string_view label) const {
    std::vector<std::string> events;
    auto view = app().window(label)->webview();
    while (auto message = view->pop(view->generation(), std::chrono::milliseconds(0))) {
      auto parsed = json::parse(*message);
      events.push_back(parsed.value("event", "") + " " + parsed.value("payload", json()).dump());
    }
    return events;
  }
  // What the page's ready handshake answers.
  std::optional<std::string> ready() {
    auto destination = mark_main_window_ready(app());
    EXPECT_TRUE(destination);
    if (!destination || !*destination) return std::nullopt;
    return std::string(destination_name(**destination));
  }
  void request_close(std::string_view label, bool expect_prevented) {
    WindowEvent event;
    event.kind = WindowEvent::Kind::CloseRequested;
    application.on_loop([&] { hide_main_window_on_close_request(app(), *app().window(label), event); });
    EXPECT_EQ(event.prevent_close, expect_prevented);
  }

  testing::LogCapture logs;
  testing::TestApplication application;
};

TEST_F(MainWindowTest, AnOpenBeforeThePageLoadedWaitsForTheReadyHandshake) {
  open(Destination::settings);
  EXPECT_FALSE(main_state().visible) << "a new window stays hidden until its page is ready";
  EXPECT_EQ(logs.count("[quillmere_lib::resident::main_window][INFO] main_window_created source=panel"), 1u);
  EXPECT_EQ(logs.count("[quillmere_lib::resident::main_window][INFO] main_window_open_requested source=panel"), 1u);

  EXPECT_EQ(ready(), "settings");
  EXPECT_TRUE(main_state().visible);
  EXPECT_TRUE(main_state().focused);
  EXPECT_TRUE(events_of("main").empty()) << "the handshake's answer carries the page";
}

TEST_F(MainWindowTest, AnOpenAfterThePageLoadedShowsAndSendsThePageToTheMainWindowOnly) {
  auto resident = std::make_shared<ResidentState>(true);
  app().manage(resident);
  ASSERT_TRUE(app().create_window(definition("tray-panel")));
  listen(app().window("tray-panel"));
  app().window("tray-panel")->update([](Window::State& s) { s.visible = true; });
  open(Destination::main);
  EXPECT_EQ(ready(), "main");

  // The panel is shown and waits for its focus when the main window is asked for.
  app().window("tray-panel")->update([](Window::State& s) { s.visible = true; });
  resident->panel_visible.store(true);
  resident->set_panel_open_requested_at(application.time().now());
  open(Destination::cleanup);
  EXPECT_TRUE(main_state().visible);
  EXPECT_FALSE(app().window("tray-panel")->state().visible) << "opening puts the panel away";
  EXPECT_FALSE(resident->panel_visible.load()) << "the monitor no longer samples for a hidden panel";
  EXPECT_FALSE(resident->panel_open_requested_at());
  EXPECT_EQ(events_of("main"), std::vector<std::string>{"resident-open-page \"cleanup\""});
  EXPECT_TRUE(events_of("tray-panel").empty());
  EXPECT_EQ(ready(), std::nullopt) << "a reload gets nothing once the page was handed over";

  open(Destination::about);
  EXPECT_EQ(events_of("main"), std::vector<std::string>{"application-menu-open-about null"});
}

TEST_F(MainWindowTest, ClosingHidesWhileTheResidentMonitorRuns) {
  auto resident = std::make_shared<ResidentState>(true);
  resident->set_tray_icon_shown([] { return true; });
  app().manage(resident);
  open(Destination::main);
  EXPECT_EQ(ready(), "main");

  request_close("main", true);
  EXPECT_FALSE(main_state().visible);
  EXPECT_TRUE(main_state().skip_taskbar);
  EXPECT_EQ(logs.count("[quillmere_lib::resident::main_window][INFO] main_window_hidden resident=true"), 1u);
  EXPECT_EQ(logs.count("[quillmere_lib::resident][INFO] main_window_hidden reason=close_requested"), 1u);
  EXPECT_EQ(ready(), std::nullopt);
  EXPECT_FALSE(main_state().visible) << "a page that loads again stays hidden";
  EXPECT_FALSE(application.exit_code(test_support::must_not_happen_window()).has_value());

  // Shown again by the next open, back in the taskbar.
  open(Destination::main);
  EXPECT_TRUE(main_state().visible);
  EXPECT_FALSE(main_state().skip_taskbar);

  // Other windows' close requests are not this rule's business.
  ASSERT_TRUE(app().create_window(definition("memory-settings")));
  request_close("memory-settings", false);
  EXPECT_FALSE(application.exit_code(test_support::must_not_happen_window()).has_value());
}

TEST_F(MainWindowTest, ClosingEndsTheApplicationWithoutAResidentMonitor) {
  open(Destination::main);
  request_close("main", false);
  EXPECT_EQ(application.exit_code(), 0);
}

TEST_F(MainWindowTest, ClosingEndsTheApplicationWhenNoTrayIconCanShowTheWindowAgain) {
  // Icons set visible that no status-notifier host shows are no way back to the window either.
  auto resident = std::make_shared<ResidentState>(true);
  resident->set_tray_icon_shown([] { return false; });
  app().manage(resident);
  open(Destination::main);
  request_close("main", false);
  EXPECT_EQ(application.exit_code(), 0);
  EXPECT_EQ(logs.count("[quillmere_lib::resident][INFO] main_window_closed reason=tray_icon_not_shown"), 1u);
  EXPECT_EQ(logs.count("main_window_hidden"), 0u);
}

TEST_F(MainWindowTest, ClosingEndsTheApplicationWhenTheResidentMonitorIsOff) {
  app().manage(std::make_shared<ResidentState>(false));
  open(Destination::main);
  request_close("main", false);
  EXPECT_EQ(application.exit_code(), 0);
}

TEST(MainWindow, WithoutAMainWindowDefinitionNothingOpens) {
  testing::TestApplication application(
      {}, {}, [](desktop::config::ApplicationContext& context) { context.configuration.windows.clear(); });
  application.handle().manage(std::make_shared<MainWindowState>());
  auto opened = open_main_window(application.handle(), Destination::main, "manual_launch");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "main window configuration is missing");
  EXPECT_EQ(application.handle().window("main"), nullptr);
}

// The two commands through the dispatcher, as the page calls them.
class MainWindowCommands : public MainWindowTest {
 protected:
  MainWindowCommands() {
    register_main_window_commands(*registry);
    EXPECT_TRUE(app().create_window(definition("tray-panel")));
  }
  std::pair<bool, json> call(std::string name, const json& args = json::object(),
                             std::shared_ptr<desktop::bridge::Webview> caller = nullptr) {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<desktop::bridge::InvokeResponse> answer;
    int answers = 0;
    desktop::bridge::InvokeCall invoke(name, args, {}, caller ? caller : app().window("tray-panel")->webview(),
                                       desktop::bridge::Origin::Local, [&](desktop::bridge::InvokeResponse r) {
                                         std::lock_guard lock(mutex);
                                         ++answers;
                                         answer = std::move(r);
                                         cv.notify_all();
                                       });
    EXPECT_TRUE(dispatch::dispatch_command(*registry, app(), std::move(invoke)));
    std::unique_lock lock(mutex);
    cv.wait_for(lock, test_support::patience(), [&] { return answer.has_value(); });
    lock.unlock();
    // A second answer would arrive within this pause.
    test_support::leave_time_for_what_must_not_happen();
    lock.lock();
    EXPECT_EQ(answers, 1) << name;
    if (!answer) return {false, "no answer"};
    return {answer->ok, json::parse(answer->json)};
  }
  std::shared_ptr<dispatch::CommandRegistry> registry = std::make_shared<dispatch::CommandRegistry>();
};

TEST_F(MainWindowCommands, OpenOnAPageThenTheReadyHandshakeAnswersIt) {
  EXPECT_EQ(call("resident_open_main", {{"destination", "applications"}}), std::make_pair(true, json(nullptr)));
  EXPECT_EQ(logs.count("main_window_open_requested source=panel"), 1u);
  EXPECT_EQ(call("resident_main_ready"), std::make_pair(true, json("applications")));
  EXPECT_TRUE(testing::eventually([&] { return main_state().visible; }));
  EXPECT_EQ(call("resident_main_ready"), std::make_pair(true, json(nullptr)));
}

// A browser tab of the main window learns the address of a resident window's page, token and all;
// no other page does, and a window not open has no address.
TEST_F(MainWindowCommands, OnlyABrowserTabOfTheMainWindowLearnsAResidentWindowsAddress) {
  const json panel = {{"window", "panel"}};
  EXPECT_FALSE(call("resident_browser_page", panel).first);  // the panel's own page
  auto main = app().create_window(definition("main"));
  ASSERT_TRUE(main);
  EXPECT_FALSE(call("resident_browser_page", panel, (*main)->webview()).first);  // a window of our own
  auto tab = (*main)->connect_browser_page("0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(tab);
  const auto window = app().window("tray-panel");
  EXPECT_EQ(call("resident_browser_page", panel, tab->page),
            std::make_pair(true, json(window->page() + "#token=" + window->token())));
  EXPECT_FALSE(call("resident_browser_page", {{"window", "memorySettings"}}, tab->page).first);
  EXPECT_FALSE(call("resident_browser_page", {{"window", "main"}}, tab->page).first);
}

TEST_F(MainWindowCommands, AnUnknownDestinationIsRefusedBeforeAnythingOpens) {
  for (const auto& args : {json{{"destination", "history"}}, json{{"destination", 3}}, json::object()}) {
    auto [ok, answer] = call("resident_open_main", args);
    EXPECT_FALSE(ok);
    ASSERT_TRUE(answer.is_string()) << answer;
    EXPECT_NE(answer.get<std::string>().find("destination"), std::string::npos) << answer;
  }
  auto [ok, answer] = call("resident_open_main", {{"destination", "history"}});
  EXPECT_NE(answer.get<std::string>().find("`main`, `cleanup`, `applications`, `settings`, `about`"), std::string::npos)
      << answer;
  EXPECT_EQ(app().window("main"), nullptr);
}

}  // namespace
}  // namespace quillmere::app::resident
