#include "desktop/host/app.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "desktop/testdata/fixture_assets.h"
#include "desktop/testdata/fixture_context.h"
#include "desktop/testdata/test_app.h"
#include "test_support/log_capture.h"

namespace quillmere::desktop::host {
namespace {

config::ApplicationContext context() { return testing::fixture_context(assets::fixture_asset_table()); }

struct Counter {
  int value = 0;
};
struct Missing {};

class RecordingPlugin : public Plugin {
 public:
  RecordingPlugin(std::string name, std::vector<std::string>& log, bool fail = false)
      : name_(std::move(name)), log_(log), fail_(fail) {}
  std::string name() const override { return name_; }
  std::expected<void, platform::error::PlatformError> setup(AppHandle&) override {
    log_.push_back("setup " + name_);
    if (fail_) return std::unexpected(setup_failure(name_ + " refused"));
    return {};
  }
  bool handle(AppHandle&, PluginCall&) override { return false; }
  void on_run_event(AppHandle&, const RunEvent& event) override {
    log_.push_back(name_ + " event " + std::to_string(static_cast<int>(event.kind)));
  }

 private:
  std::string name_;
  std::vector<std::string>& log_;
  bool fail_;
};

TEST(AppRun, OrderOfSetupEventsAndExitCode) {
  std::vector<std::string> log;
  auto app = AppBuilder(testing::fixture_clock())
                 .plugin(std::make_shared<RecordingPlugin>("first", log))
                 .plugin(std::make_shared<RecordingPlugin>("second", log))
                 .manage(std::make_shared<Counter>(Counter{3}))
                 .setup([&](AppHandle& handle) -> std::expected<void, platform::error::PlatformError> {
                   log.push_back("setup hook");
                   EXPECT_EQ((*handle.state<Counter>())->value, 3);
                   EXPECT_TRUE(handle.manage(std::make_shared<Missing>()));
                   EXPECT_FALSE(handle.manage(std::make_shared<Missing>()));
                   return {};
                 })
                 .build(context());
  ASSERT_TRUE(app);
  int code = app->run([&](AppHandle& handle, const RunEvent& event) {
    switch (event.kind) {
      case RunEvent::Kind::Ready:
        log.push_back("ready");
        handle.exit(7);
        handle.exit(9);  // the first request wins
        break;
      case RunEvent::Kind::ExitRequested:
        log.push_back("exit requested " + std::to_string(event.code));
        break;
      case RunEvent::Kind::Exit:
        log.push_back("exit");
        break;
    }
  });
  EXPECT_EQ(code, 7);
  // A call that arrives after the run is answered at once instead of waiting forever.
  auto box = std::make_shared<testing::AnswerBox>();
  app->handle().dispatch(bridge::InvokeCall("late", nlohmann::json::object(), {},
                                            std::make_shared<bridge::Webview>("main", "main"), bridge::Origin::Local,
                                            [box](bridge::InvokeResponse r) {
                                              ++box->count;
                                              box->answer = testing::Answer{r.ok, nlohmann::json::parse(r.json)};
                                            }));
  ASSERT_EQ(box->count, 1);
  EXPECT_EQ(box->answer->value, "command late ended without an answer");
  EXPECT_EQ(log, (std::vector<std::string>{"setup first", "setup second", "setup hook", "ready", "first event 0",
                                           "second event 0", "exit requested 7", "first event 1", "second event 1",
                                           "exit", "first event 2", "second event 2"}));
}

TEST(AppRun, SetupFailureEndsWith101AndTheMessage) {
  bool ready = false;
  auto app = AppBuilder(testing::fixture_clock())
                 .setup([](AppHandle&) -> std::expected<void, platform::error::PlatformError> {
                   return std::unexpected(setup_failure("no storage folder"));
                 })
                 .build(context());
  ::testing::internal::CaptureStderr();
  int code = app->run([&](AppHandle&, const RunEvent&) { ready = true; });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to setup app: no storage folder\n");
  EXPECT_EQ(code, 101);
  EXPECT_FALSE(ready);

  std::vector<std::string> log;
  auto refused = AppBuilder(testing::fixture_clock())
                     .plugin(std::make_shared<RecordingPlugin>("fine", log))
                     .plugin(std::make_shared<RecordingPlugin>("broken", log, true))
                     .plugin(std::make_shared<RecordingPlugin>("never", log))
                     .build(context());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "broken refused");
  EXPECT_EQ(log, (std::vector<std::string>{"setup fine", "setup broken"}));
}

// A call a page sends before the loop runs (a browser page served as soon as the program listens)
// is answered after the setup hook, never before what the commands rely on is readied.
TEST(AppRun, ACallSentBeforeTheRunIsAnsweredAfterTheSetupHook) {
  std::vector<std::string> log;
  auto app = AppBuilder(testing::fixture_clock())
                 .setup([&](AppHandle&) -> std::expected<void, platform::error::PlatformError> {
                   log.push_back("setup hook");
                   return {};
                 })
                 .invoke_handler([&](const AppHandle&, bridge::InvokeCall call) {
                   log.push_back("call " + call.command());
                   return false;
                 })
                 .build(context());
  ASSERT_TRUE(app);
  auto handle = app->handle();
  ASSERT_TRUE(handle.create_window(testing::window_definition("main")));
  handle.dispatch(bridge::InvokeCall("early", nlohmann::json::object(), {}, handle.window("main")->webview(),
                                     bridge::Origin::Local, [](bridge::InvokeResponse) {}));
  EXPECT_EQ(app->run([&](AppHandle& running, const RunEvent& event) {
    if (event.kind == RunEvent::Kind::Ready) running.post([running] { running.exit(0); });
  }),
            0);
  EXPECT_EQ(log, (std::vector<std::string>{"setup hook", "call early"}));
}

// Tasks queued on a loop that never runs hold handles; dropping the app must let go of them.
TEST(AppRun, AnAppThatNeverRanFreesItsCoreAndAnswersItsQueuedCalls) {
  auto counter = std::make_shared<Counter>();
  std::weak_ptr<Counter> alive = counter;
  std::vector<bridge::InvokeResponse> answers;
  {
    auto app = AppBuilder(testing::fixture_clock()).manage(std::move(counter)).build(context());
    ASSERT_TRUE(app);
    auto handle = app->handle();
    ASSERT_TRUE(handle.create_window(testing::window_definition("main")));
    handle.exit(3);
    handle.dispatch(bridge::InvokeCall("anything", nlohmann::json::object(), {}, handle.window("main")->webview(),
                                       bridge::Origin::Local,
                                       [&](bridge::InvokeResponse r) { answers.push_back(std::move(r)); }));
  }
  EXPECT_TRUE(alive.expired());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].ok);
  EXPECT_EQ(answers[0].json, nlohmann::json(bridge::command_dropped_text("anything")).dump());
}

TEST(AppState, LookupByTypeAndTheNotManagedText) {
  auto app = AppBuilder(testing::fixture_clock()).manage(std::make_shared<Counter>()).build(context());
  auto handle = app->handle();
  EXPECT_TRUE(handle.state<Counter>());
  EXPECT_EQ(handle.state<Missing>().error(), "state not managed");
  EXPECT_FALSE(AppBuilder(testing::fixture_clock()).manage(std::make_shared<Counter>()).manage(std::make_shared<Counter>()).build(context()));
  std::vector<std::string> log;
  auto duplicate = std::make_shared<RecordingPlugin>("twice", log);
  EXPECT_FALSE(AppBuilder(testing::fixture_clock()).plugin(duplicate).plugin(duplicate).build(context()));
}

TEST(AppWindows, LabelsAreUniqueAndCloseCanBePrevented) {
  bool keep_open = true;
  std::vector<std::string> events;
  auto app = AppBuilder(testing::fixture_clock())
                 .on_window_event([&](Window& window, const WindowEvent& event) {
                   events.push_back(window.label() + " " + std::to_string(static_cast<int>(event.kind)));
                   if (event.kind == WindowEvent::Kind::CloseRequested) event.prevent_close = keep_open;
                 })
                 .build(context());
  auto handle = app->handle();
  ASSERT_TRUE(handle.create_window(testing::window_definition("main")));
  EXPECT_EQ(handle.create_window(testing::window_definition("main")).error(),
            "a window with label `main` already exists");
  auto token = handle.window("main")->token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(handle.window_by_token(token), handle.window("main"));
  EXPECT_EQ(handle.window_by_token(token.substr(1)), nullptr);

  handle.request_close("main");
  EXPECT_NE(handle.window("main"), nullptr);
  keep_open = false;
  handle.request_close("main");
  EXPECT_EQ(handle.window("main"), nullptr);
  EXPECT_EQ(handle.window_by_token(token), nullptr);
  EXPECT_EQ(events, (std::vector<std::string>{"main 0", "main 0", "main 4"}));
}

// A resource that counts its closes.
struct Counted : bridge::Resource {
  int* closes;
  explicit Counted(int* c) : closes(c) {}
  void close() override { ++*closes; }
};

// A call from one page, answered at once; the answer's value, or nothing when it was refused.
std::optional<nlohmann::json> call_from(const AppHandle& app, const std::shared_ptr<bridge::Webview>& page,
                                        std::string command, const nlohmann::json& args) {
  auto answer = std::make_shared<std::optional<nlohmann::json>>();
  app.route(bridge::InvokeCall(std::move(command), args, {}, page, bridge::Origin::Local,
                               [answer](bridge::InvokeResponse r) {
                                 if (r.ok) answer->emplace(nlohmann::json::parse(r.json));
                               }));
  return *answer;
}

std::size_t drained(const std::shared_ptr<bridge::Webview>& page) {
  std::size_t count = 0;
  while (page->pop(page->generation(), std::chrono::milliseconds(0))) ++count;
  return count;
}

// Two browser tabs of one window: each its own page, its own listeners and resources; the events
// for the window reach every page that listens; a tab that comes back keeps its page, one that
// stays away is dropped with its resources and nothing of the other tab's.
TEST(BrowserPages, EachTabOfAWindowIsAPageOfItsOwn) {
  test_support::LogCapture log;
  testing::TestApp app;
  auto window = app.handle().window("main");
  const std::string first_id(32, 'a');
  const std::string second_id(32, '0');
  auto first = window->connect_browser_page(first_id);
  auto second = window->connect_browser_page(second_id);
  ASSERT_TRUE(first && second);
  ASSERT_NE(first->page, second->page);
  EXPECT_EQ(window->browser_page(first_id), first->page);
  EXPECT_EQ(window->pages().size(), 3u) << "the window's own page and the two tabs'";

  for (const auto& page : {first->page, second->page}) {
    ASSERT_TRUE(call_from(app.handle(), page, "plugin:event|listen", {{"event", "scan-progress"}}));
  }
  int first_closes = 0;
  int second_closes = 0;
  EXPECT_EQ(first->page->resources().add(std::make_shared<Counted>(&first_closes)), 1u);
  EXPECT_EQ(second->page->resources().add(std::make_shared<Counted>(&second_closes)), 1u);

  ASSERT_TRUE(app.handle().emit("scan-progress", 1));
  ASSERT_TRUE(app.handle().emit_to("main", "scan-progress", 2));
  EXPECT_EQ(drained(first->page), 2u);
  EXPECT_EQ(drained(second->page), 2u);
  EXPECT_EQ(drained(window->webview()), 0u);

  // The second tab's stream breaks and comes back: the same page, its resources kept.
  second->page->disconnect(second->generation);
  auto again = window->connect_browser_page(second_id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->page, second->page);
  EXPECT_FALSE(window->drop_browser_page(second_id, second->generation)) << "it came back";
  EXPECT_NE(second->page->resources().get<Counted>(1), nullptr);
  EXPECT_EQ(log.events("browser_mode_page_dropped"), std::vector<std::string>{}) << "a page kept is not said dropped";

  // Then it goes away for good, and the log says which page went.
  second->page->disconnect(again->generation);
  EXPECT_TRUE(window->drop_browser_page(second_id, again->generation));
  EXPECT_EQ(log.events("browser_mode_page_dropped"),
            std::vector<std::string>{"browser_mode_page_dropped label=main page=" + second_id});
  EXPECT_EQ(window->browser_page(second_id), nullptr);
  EXPECT_EQ(second_closes, 1);
  EXPECT_EQ(first_closes, 0);
  EXPECT_TRUE(first->page->is_live(first->generation));
  ASSERT_TRUE(app.handle().emit("scan-progress", 3));
  EXPECT_EQ(drained(first->page), 1u);
  EXPECT_TRUE(call_from(app.handle(), first->page, "plugin:resources|close", {{"rid", 1u}}));
  EXPECT_EQ(first_closes, 1);
}

TEST(BrowserPages, RefusedForAMalformedIdAFullWindowOrAClosedOne) {
  testing::TestApp app;
  auto window = app.handle().window("main");
  for (const std::string& id : {std::string(), std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'A'),
                               std::string(31, 'a') + "g", std::string(31, 'a') + '\0', std::string(31, 'a') + "/"}) {
    EXPECT_EQ(window->connect_browser_page(id).error(), PageRefusal::malformed) << id;
  }

  auto id_of = [](std::size_t n) { return fmt::format("{:032x}", n); };
  std::vector<PageConnection> tabs;
  for (std::size_t n = 0; n < Window::kMaxBrowserPages; ++n) tabs.push_back(*window->connect_browser_page(id_of(n)));
  EXPECT_EQ(window->connect_browser_page(id_of(99)).error(), PageRefusal::tooMany);
  // A tab that went away makes room: its page is dropped for the new one.
  int closes = 0;
  tabs[3].page->resources().add(std::make_shared<Counted>(&closes));
  tabs[3].page->disconnect(tabs[3].generation);
  test_support::LogCapture log;
  ASSERT_TRUE(window->connect_browser_page(id_of(99)));
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(log.events("browser_mode_page_dropped"),
            std::vector<std::string>{"browser_mode_page_dropped label=main page=" + id_of(3)});
  EXPECT_EQ(window->browser_page(id_of(3)), nullptr);
  EXPECT_TRUE(window->connect_browser_page(id_of(0))) << "a tab it holds always comes back";

  app.handle().destroy_window("main");
  for (const auto& page : window->pages()) EXPECT_TRUE(page->is_closed());
  EXPECT_TRUE(tabs[0].page->is_closed());
  EXPECT_EQ(window->connect_browser_page(id_of(0)).error(), PageRefusal::closed);
}

}  // namespace
}  // namespace quillmere::desktop::host
