#pragma once

#include <filesystem>
#include <mutex>
#include <set>

#include "desktop/host/app.h"

namespace quillmere::desktop::plugins {

// The files and folders the user chose in this session (picked in a dialog or dropped on a
// window). Pages may read and inspect these, and what lies below a chosen folder, and nothing
// else. Managed state; the dialog and drop handling add to it.
class PickedPaths {
 public:
  void add(const std::filesystem::path& path);
  // True when `path`, with links resolved, is a chosen path or lies below a chosen folder.
  bool allows(const std::filesystem::path& path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> chosen_;
};

// "plugin:fs|stat" and "plugin:fs|read_file" within the chosen paths.
class FsPlugin : public host::Plugin {
 public:
  std::string name() const override { return "fs"; }
  std::expected<void, platform::error::PlatformError> setup(host::AppHandle& app) override;
  bool handle(host::AppHandle& app, host::PluginCall& call) override;
  // Dropped files and folders become chosen paths.
  void on_window_event(host::AppHandle& app, host::Window& window, const host::WindowEvent& event) override;
};

}  // namespace quillmere::desktop::plugins
