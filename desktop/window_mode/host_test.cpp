#include "desktop/window_mode/host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "desktop/testdata/fixture_assets.h"
#include "desktop/testdata/test_app.h"
#include "test_support/log_capture.h"

namespace quillmere::desktop::window_mode {
namespace {

// Sets display variables for one test and puts the old values back.
class Environment {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~Environment() {
    for (const auto& [name, value] : saved_)
      value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

struct Started {
  PageHost::Mode mode;
  std::vector<std::string> log;
  std::vector<std::string> announced;
};

Started start_with(const char* display, const char* browser_mode) {
  Environment env;
  env.set("DISPLAY", display);
  env.set("WAYLAND_DISPLAY", nullptr);
  env.set("QUILLMERE_BROWSER_MODE", browser_mode);
  Started started{};
  testing::TestApp app;
  PageHostOptions options;
  options.browser.announce = [&](const std::string& line) { started.announced.push_back(line); };
  std::expected<std::unique_ptr<PageHost>, std::string> host;
  {
    test_support::LogCapture log;
    host = start_page_host(app.handle(), assets::fixture_asset_table(), options);
    // The browser server names each page it serves; only the mode's own lines matter here.
    for (auto& message : log.messages()) {
      if (!message.starts_with("browser_mode_page")) started.log.push_back(std::move(message));
    }
  }
  EXPECT_TRUE(host);
  if (host) {
    started.mode = (*host)->mode();
    (*host)->stop();
  }
  return started;
}

TEST(PageHost, WithoutADisplayServesBrowsersAndSaysSoInOneLine) {
  auto started = start_with(nullptr, nullptr);
  EXPECT_EQ(started.mode, PageHost::Mode::Browser);
  ASSERT_EQ(started.log.size(), 1u);
  EXPECT_NE(started.log[0].find("falling back to browser mode"), std::string::npos) << started.log[0];
  ASSERT_FALSE(started.announced.empty());
  EXPECT_TRUE(started.announced[0].starts_with("browser_mode_ready url=http://127.0.0.1:")) << started.announced[0];
}

TEST(PageHost, BrowserModeAskedForIsNotReportedAsAFallback) {
  auto started = start_with(":0", "1");
  EXPECT_EQ(started.mode, PageHost::Mode::Browser);
  EXPECT_TRUE(started.log.empty());
}

TEST(PageHost, ADisplayThatCannotBeOpenedFallsBackToBrowsers) {
  if (!window_mode_available()) GTEST_SKIP() << "built without the window toolkit";
  auto started = start_with(":987", nullptr);
  EXPECT_EQ(started.mode, PageHost::Mode::Browser);
  ASSERT_EQ(started.log.size(), 1u);
  EXPECT_NE(started.log[0].find("falling back to browser mode"), std::string::npos) << started.log[0];
  EXPECT_EQ(current_monitors(testing::TestApp().handle()).size(), 0u);
}

}  // namespace
}  // namespace quillmere::desktop::window_mode
