#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/host/app.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::desktop::plugins {

// One running instance per user: the first start listens on a socket in the runtime folder;
// a later start hands it its arguments and working folder and then ends. Only processes of the
// same user are heard, and only a listener of the same user is handed anything.
class SingleInstance {
 public:
  // How long a later start may take to send its arguments once connected.
  static constexpr std::chrono::milliseconds kSecondStartLimit{2000};
  enum class Role { First, Second };
  using OnSecond = std::function<void(std::vector<std::string> argv, std::string cwd)>;

  // Fails with InvalidPath for a socket path the system cannot take, Io otherwise; the text is what
  // the start prints. `clock` bounds, for the first start, how long a later one may take to send
  // its line (kSecondStartLimit), so that a start that connects and stalls cannot keep the others out.
  static std::expected<std::unique_ptr<SingleInstance>, platform::error::PlatformError> acquire(
      const std::filesystem::path& socket, const std::vector<std::string>& argv, const std::string& cwd,
      OnSecond on_second, platform::host::MonotonicClock clock);
  ~SingleInstance();
  Role role() const { return role_; }

 private:
  SingleInstance(Role role, std::filesystem::path socket, int listener, OnSecond on_second,
                 platform::host::MonotonicClock clock);
  void serve();

  Role role_;
  std::filesystem::path socket_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  OnSecond on_second_;
  platform::host::MonotonicClock clock_;
  std::thread thread_;
};

// Registers the single-instance check, its socket in the application's runtime folder. A second start hands over and
// ends with exit code 0 during `build`; the first gets `on_second` on the main loop for each later start.
class SingleInstancePlugin : public host::Plugin {
 public:
  using Callback = std::function<void(const host::AppHandle&, std::vector<std::string>, std::string)>;
  SingleInstancePlugin(std::vector<std::string> argv, Callback on_second, platform::host::MonotonicClock clock)
      : argv_(std::move(argv)), on_second_(std::move(on_second)), clock_(std::move(clock)) {}
  std::string name() const override { return "single-instance"; }
  std::expected<void, platform::error::PlatformError> setup(host::AppHandle& app) override;
  bool handle(host::AppHandle&, host::PluginCall&) override { return false; }
  void on_run_event(host::AppHandle&, const host::RunEvent& event) override;

 private:
  std::vector<std::string> argv_;
  Callback on_second_;
  platform::host::MonotonicClock clock_;
  std::unique_ptr<SingleInstance> instance_;
};

}  // namespace quillmere::desktop::plugins
