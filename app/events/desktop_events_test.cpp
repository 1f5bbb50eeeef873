#include "app/events/desktop_events.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/shared/log/logger.h"
#include "desktop/testdata/fixture_assets.h"
#include "desktop/testdata/test_app.h"
#include "desktop/transport/browser_server.h"
#include "test_support/log_capture.h"
#include "test_support/waiting.h"

namespace quillmere::app::events {

// A record whose declaration order is not alphabetical.
struct OrderedPayload {
  std::uint64_t zeta = 0;
  std::string alpha;
  bool middle = false;
};
inline constexpr Event<OrderedPayload> kOrderedEvent{"ordered-payload"};

}  // namespace quillmere::app::events

namespace quillmere::base::json {
template <>
struct Record<app::events::OrderedPayload> {
  using T = app::events::OrderedPayload;
  static constexpr std::string_view name = "OrderedPayload";
  static constexpr auto fields =
      field_list(field("zeta", &T::zeta), field("alpha", &T::alpha), field("middle", &T::middle));
};
}  // namespace quillmere::base::json

namespace quillmere::app::events {
namespace {

namespace log = core::shared::log;
using nlohmann::json;

// An event takes only the payload it declares; a pending one cannot be sent yet.
template <class E, class P>
concept Emittable = requires(const desktop::host::AppHandle& app, const E& event, const P& payload) {
  emit_desktop_event(app, event, payload);
};
static_assert(Emittable<decltype(kAnalysisProgress), ScanProgressEvent>);
static_assert(!Emittable<decltype(kAnalysisProgress), OrderedPayload>);
static_assert(!Emittable<decltype(kOrderedEvent), ScanProgressEvent>);
static_assert(!Emittable<decltype(kApplicationMenuOpenAbout), OrderedPayload>);

class DesktopEventsTest : public ::testing::Test {
 protected:
  std::string log_text() const { return log_.text(); }

  // Makes every page listen to `event`, as a page that subscribed to it does.
  template <class P>
  void listen_everywhere(const Event<P>& event) {
    for (const auto* label : {"main", "tray-panel", "memory-settings"}) {
      app_.webview(label)->add_listener(std::string(event.name));
    }
  }

  // The levels the process log keeps.
  test_support::LogCapture log_{log::Level::Info};
  desktop::testing::TestApp app_;
};

TEST_F(DesktopEventsTest, EventsReachEveryWindow) {
  listen_everywhere(kApplicationMenuOpenAbout);
  listen_everywhere(kCleanupScanProgress);
  emit_desktop_event(app_.handle(), kApplicationMenuOpenAbout, nullptr);
  core::shared::progress::ScanProgressEvent progress;
  progress.operation_id = 7;
  progress.current_path = "/srv/data";
  emit_cleanup_scan_progress(app_.handle())(progress);

  for (const auto* label : {"main", "tray-panel", "memory-settings"}) {
    const auto messages = app_.drain(label);
    ASSERT_EQ(messages.size(), 2u) << label;
    EXPECT_EQ(messages[0], json({{"kind", "event"}, {"event", "application-menu-open-about"}, {"payload", nullptr}}));
    EXPECT_EQ(messages[1]["event"], "cleanup-scan-progress");
    EXPECT_EQ(messages[1]["payload"]["operationId"], 7) << messages[1];
  }
  EXPECT_EQ(log_text(), "");
}

// The text a browser page reads from its event stream: each payload keeps the order in which
// its record declares (or its writer writes) its keys, as a command answer with it would.
TEST_F(DesktopEventsTest, ThePageReceivesPayloadKeysInTheirDeclaredOrder) {
  auto server = desktop::transport::BrowserServer::start(app_.handle(), desktop::assets::fixture_asset_table(),
                                                         {[](const std::string&) {}});
  ASSERT_TRUE(server);
  const std::string tab(32, 'a');
  std::promise<void> connected;
  std::promise<std::vector<std::string>> frames;
  std::thread reader([&, port = (*server)->port(), token = app_.handle().window("main")->token()] {
    httplib::Client stream("127.0.0.1", port);
    std::string buffer;
    std::vector<std::string> seen;
    bool announced = false;
    stream.Get("/events?token=" + token + "&page=" + tab, [&](const char* data, std::size_t length) {
      buffer.append(data, length);
      if (!announced && buffer.find(": connected\n\n") != std::string::npos) {
        announced = true;
        connected.set_value();
      }
      for (auto start = buffer.find("data: "); start != std::string::npos; start = buffer.find("data: ")) {
        auto end = buffer.find("\n\n", start);
        if (end == std::string::npos) break;
        seen.push_back(buffer.substr(start + 6, end - start - 6));
        buffer.erase(0, end + 2);
      }
      if (seen.size() < 2) return true;
      frames.set_value(seen);
      return false;
    });
  });
  ASSERT_EQ(connected.get_future().wait_for(test_support::patience()), std::future_status::ready);
  // The tab's own page listens, as the page does once its stream is up.
  const auto page = app_.handle().window("main")->browser_page(tab);
  ASSERT_NE(page, nullptr);
  page->add_listener(std::string(kCleanupScanProgress.name));
  page->add_listener(std::string(kOrderedEvent.name));

  core::shared::progress::ScanProgressEvent progress;
  progress.operation_id = 7;
  progress.current_path = "/srv/data";
  progress.bytes_scanned = 4096;
  emit_cleanup_scan_progress(app_.handle())(progress);
  emit_desktop_event(app_.handle(), kOrderedEvent, OrderedPayload{3, "a", true});

  auto received = frames.get_future();
  ASSERT_EQ(received.wait_for(test_support::patience()), std::future_status::ready);
  const auto texts = received.get();
  reader.join();
  (*server)->stop();
  EXPECT_EQ(texts[0], R"({"kind":"event","event":"cleanup-scan-progress","payload":{"operationId":7,"currentStage":")" +
                          std::string(base::json::enum_name(progress.current_stage)) +
                          R"(","currentPath":"/srv/data","itemsScanned":0,"bytesScanned":4096,"completedSteps":0,)"
                          R"("totalSteps":0,"foundItems":0,"foundBytes":0,"elapsedMs":0}})");
  EXPECT_EQ(texts[1], R"({"kind":"event","event":"ordered-payload","payload":{"zeta":3,"alpha":"a","middle":true}})");
}

TEST_F(DesktopEventsTest, AFailedEmissionIsOneWarningAndTheNextGoesOut) {
  listen_everywhere(kApplicationMenuOpenAbout);
  emit_desktop_event(app_.handle(), Event<std::nullptr_t>{"bad event name!"}, nullptr);
  emit_desktop_event(app_.handle(), kApplicationMenuOpenAbout, nullptr);
  const std::string logged = log_text();
  EXPECT_NE(logged.find("[quillmere_lib::events][WARN] desktop_event_emit_failed event=bad event name! error="),
            std::string::npos)
      << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
  EXPECT_EQ(app_.drain("main").size(), 1u);
}

}  // namespace
}  // namespace quillmere::app::events
