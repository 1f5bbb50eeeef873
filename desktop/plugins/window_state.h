#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "desktop/host/app.h"

namespace quillmere::desktop::plugins {

// Which parts of a window's state are saved and restored.
enum WindowStateFlags : std::uint32_t {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
};

// One window's saved state, physical pixels.
struct SavedWindowState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  // Nothing has been saved for the window yet.
  bool is_empty() const;
  friend bool operator==(const SavedWindowState&, const SavedWindowState&) = default;
};

// ".window-state.json": label → state. Reading takes members in any order and ignores others;
// an unreadable file, or one above kWindowStateFileByteLimit, reads as no saved state, and a
// link or pipe at the name is set aside. Writing is pretty-printed, fields in order.
inline constexpr std::uint64_t kWindowStateFileByteLimit = 1024 * 1024;
std::map<std::string, SavedWindowState> read_window_states(const std::filesystem::path& file);
std::expected<void, platform::error::PlatformError> write_window_states(
    const std::filesystem::path& file, const std::map<std::string, SavedWindowState>& states);

// A monitor's area in desktop coordinates, physical pixels.
struct MonitorArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Saves the tracked windows' state at exit and restores it when a window is created (unless the
// window is left for the program to restore) or when the program asks.
class WindowStatePlugin : public host::Plugin {
 public:
  struct Settings {
    std::uint32_t flags = kStateSize | kStatePosition | kStateMaximized;
    std::function<bool(const std::string& label)> track = [](const std::string&) { return true; };
    std::set<std::string> skip_initial_restore;
    std::string file_name = ".window-state.json";
    // The monitors a restored position must lie on; none known means positions are kept.
    std::function<std::vector<MonitorArea>()> monitors = [] { return std::vector<MonitorArea>{}; };
  };
  explicit WindowStatePlugin(Settings settings) : settings_(std::move(settings)) {}
  std::string name() const override { return "window-state"; }
  std::expected<void, platform::error::PlatformError> setup(host::AppHandle& app) override;
  bool handle(host::AppHandle&, host::PluginCall&) override { return false; }
  void on_run_event(host::AppHandle& app, const host::RunEvent& event) override;

  // Applies the saved state of `window`'s label with `flags`; without one, the window as it is
  // becomes its record.
  void restore(host::Window& window, std::uint32_t flags);
  // Records the current state of every tracked window and writes the file.
  std::expected<void, platform::error::PlatformError> save(const host::AppHandle& app);

 private:
  Settings settings_;
  std::filesystem::path file_;
  std::mutex mutex_;
  std::map<std::string, SavedWindowState> states_;
};

}  // namespace quillmere::desktop::plugins
