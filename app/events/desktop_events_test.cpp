#include "app/events/desktop_events.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/shared/log/logger.h"
#include "desktop/testdata/test_app.h"
#include "platform/system_resources/temp_folder_for_tests.h"

namespace quillmere::app::events {
namespace {

namespace log = core::shared::log;
using nlohmann::json;

class DesktopEventsTest : public ::testing::Test {
 protected:
  DesktopEventsTest() { log::init({.folder = log_folder_.path(), .standard_output = false, .clock = {}}); }
  ~DesktopEventsTest() override { log::init({}); }

  std::string log_text() const {
    std::ifstream in(log_folder_.path() / std::string(log::kLogFileName));
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Makes every page listen to `event`, as a page that subscribed to it does.
  void listen_everywhere(std::string_view event) {
    for (const auto* label : {"main", "tray-panel", "memory-settings"}) {
      app_.webview(label)->add_listener(std::string(event));
    }
  }

  platform::system_resources::TempFolderForTests log_folder_;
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

TEST_F(DesktopEventsTest, AFailedEmissionIsOneWarningAndTheNextGoesOut) {
  listen_everywhere(kApplicationMenuOpenAbout);
  emit_desktop_event(app_.handle(), "bad event name!", nullptr);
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
