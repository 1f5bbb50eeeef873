#pragma once

// Test support: the real host, headless, with its loop on a thread of its own, so that work
// posted to the main thread and tasks of the runtime run as they do in the program.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/product/product_context.h"
#include "core/shared/log/logger.h"
#include "desktop/config/application_context.h"
#include "desktop/host/app.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::app::testing {

class TestApplication {
 public:
  explicit TestApplication(std::vector<std::shared_ptr<desktop::host::Plugin>> plugins = {},
                           desktop::host::WindowEventHandler on_window_event = {},
                           const std::function<void(desktop::config::ApplicationContext&)>& adjust_context = {},
                           const std::function<void(const std::filesystem::path& root)>& before_build = {}) {
    if (before_build) before_build(root());
    static const desktop::assets::EmbeddedAssetTable kNoAssets{};
    auto context = product::product_context(kNoAssets);
    if (adjust_context) adjust_context(context);
    desktop::host::AppBuilder builder(time_.clock());
    builder.paths({root() / "data", root() / "config", root() / "cache", root() / "data" / "logs", root() / "runtime"});
    for (auto& plugin : plugins) builder.plugin(plugin);
    if (on_window_event) builder.on_window_event(std::move(on_window_event));
    auto built = builder.build(std::move(context));
    if (!built) throw std::runtime_error(built.error());
    app_.emplace(std::move(*built));
  }

  ~TestApplication() {
    stop();
    app_.reset();
  }
  TestApplication(const TestApplication&) = delete;
  TestApplication& operator=(const TestApplication&) = delete;

  const std::filesystem::path& root() const { return root_.path(); }
  desktop::host::AppHandle handle() const { return app_->handle(); }

  // Starts the event loop on its own thread; its exit code arrives through exit_code().
  void start() {
    auto done = std::make_shared<std::promise<int>>();
    exit_code_ = done->get_future().share();
    loop_ = std::thread([this, done] { done->set_value(app_->run()); });
  }
  // Runs `work` on the loop's thread and waits for it.
  void on_loop(const std::function<void()>& work) {
    std::promise<void> finished;
    handle().post([&] {
      work();
      finished.set_value();
    });
    finished.get_future().wait();
  }
  // The loop's exit code once it ended within `timeout`.
  std::optional<int> exit_code(std::chrono::milliseconds timeout = test_support::patience()) {
    if (!exit_code_.valid() || exit_code_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return exit_code_.get();
  }
  void stop() {
    if (!loop_.joinable()) return;
    handle().exit(0);
    loop_.join();
  }

  // The application's clock, which the test moves.
  platform::host::testing::ClockForTests& time() { return time_; }

 private:
  // The application's clock: a timer with a delay fires once the test moves it past the delay.
  platform::host::testing::ClockForTests time_;
  test_support::TempFolder root_;
  std::optional<desktop::host::App> app_;
  std::thread loop_;
  std::shared_future<int> exit_code_;
};

// Takes the process log's lines (Info and above, as the log file keeps them) while it lives.
class LogCapture {
 public:
  // The lines written so far, without time stamps: "[target][LEVEL] message".
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    std::istringstream in(capture_.text());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // How many lines contain `text`.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  test_support::LogCapture capture_{base::log::Level::Info};
};

// Polls `condition` until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = test_support::patience()) {
  return test_support::wait_until(condition, timeout);
}

}  // namespace quillmere::app::testing
