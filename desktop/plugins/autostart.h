#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "desktop/host/app.h"

namespace quillmere::desktop::plugins {

// Start at log-on through an XDG autostart entry that runs the program with its arguments.
class Autostart {
 public:
  Autostart(std::filesystem::path autostart_dir, std::string identifier, std::string name,
            std::filesystem::path executable, std::vector<std::string> args);
  std::expected<void, platform::error::PlatformError> enable() const;
  std::expected<void, platform::error::PlatformError> disable() const;
  bool is_enabled() const;
  const std::filesystem::path& entry() const { return entry_; }

 private:
  std::filesystem::path entry_;
  std::string name_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
};

// The autostart folder of this user ($XDG_CONFIG_HOME/autostart).
std::filesystem::path user_autostart_dir();
// One argument quoted for an Exec line, as the desktop-entry format wants it.
std::string quote_exec_argument(std::string_view argument);

// Manages an `Autostart` for the running executable with the given arguments. No page may call
// it: the program drives it itself.
class AutostartPlugin : public host::Plugin {
 public:
  explicit AutostartPlugin(std::vector<std::string> args) : args_(std::move(args)) {}
  std::string name() const override { return "autostart"; }
  std::expected<void, platform::error::PlatformError> setup(host::AppHandle& app) override;
  bool handle(host::AppHandle&, host::PluginCall&) override { return false; }

 private:
  std::vector<std::string> args_;
};

}  // namespace quillmere::desktop::plugins
