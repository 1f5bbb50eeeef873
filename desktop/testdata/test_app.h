#pragma once

// Test support: an application with windows but no running loop; calls are routed at once on
// the test's thread and their answers collected.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/config/application_context.h"
#include "desktop/host/app.h"
#include "desktop/testdata/fixture_assets.h"
#include "desktop/testdata/fixture_context.h"
#include "platform/host/clock_for_tests.h"

namespace quillmere::desktop::testing {

struct Answer {
  bool ok = false;
  nlohmann::json value;
};

struct AnswerBox {
  std::optional<Answer> answer;
  int count = 0;
};

inline config::WindowDefinition window_definition(std::string label, std::string url = "index.html") {
  config::WindowDefinition definition;
  definition.label = std::move(label);
  definition.url = std::move(url);
  return definition;
}

class TestApp {
 public:
  explicit TestApp(host::InvokeHandler handler = {}, std::vector<std::shared_ptr<host::Plugin>> plugins = {}) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-app-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    host::AppBuilder builder(time_.clock());
    builder.paths({root_ / "data", root_ / "config", root_ / "cache", root_ / "data" / "logs", root_ / "runtime"});
    for (auto& plugin : plugins) builder.plugin(plugin);
    if (handler) builder.invoke_handler(std::move(handler));
    auto built = builder.build(testing::fixture_context(assets::fixture_asset_table()));
    if (!built) throw std::runtime_error(built.error());
    app_.emplace(std::move(*built));
    for (const auto* label : {"main", "memory-settings", "tray-panel"}) {
      (void)handle().create_window(window_definition(label));
    }
  }

  ~TestApp() {
    app_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  const std::filesystem::path& root() const { return root_; }
  host::AppHandle handle() const { return app_->handle(); }
  host::App& app() { return *app_; }

  std::shared_ptr<bridge::Webview> webview(std::string_view label) const { return handle().window(label)->webview(); }

  // Builds a call from `label`'s page; the box receives its answers.
  bridge::InvokeCall make_call(std::string command, const nlohmann::json& args, std::string_view label,
                               const std::shared_ptr<AnswerBox>& box,
                               bridge::Origin origin = bridge::Origin::Local) const {
    return bridge::InvokeCall(std::move(command), args, {}, webview(label), origin, [box](bridge::InvokeResponse r) {
      ++box->count;
      box->answer = Answer{r.ok, nlohmann::json::parse(r.json)};
    });
  }

  // Routes one call and returns its answer (nothing when it is still open).
  std::optional<Answer> call(std::string command, const nlohmann::json& args = nlohmann::json::object(),
                             std::string_view label = "main", bridge::Origin origin = bridge::Origin::Local) const {
    auto box = std::make_shared<AnswerBox>();
    handle().route(make_call(std::move(command), args, label, box, origin));
    return box->answer;
  }

  // Takes every message queued for a page, parsed.
  std::vector<nlohmann::json> drain(std::string_view label) const {
    std::vector<nlohmann::json> messages;
    auto view = webview(label);
    while (auto message = view->pop(view->generation(), std::chrono::milliseconds(0))) {
      messages.push_back(nlohmann::json::parse(*message));
    }
    return messages;
  }

  // The app's clock, which the test moves.
  platform::host::testing::ClockForTests& time() { return time_; }

 private:
  // The app's clock: a timer with a delay fires once the test moves it past the delay.
  platform::host::testing::ClockForTests time_;
  std::filesystem::path root_;
  std::optional<host::App> app_;
};

}  // namespace quillmere::desktop::testing
