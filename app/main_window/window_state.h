#pragma once

// The saved size, position and maximized state of tracked windows (".window-state.json" in the
// configuration folder): read once at start, restored on request, written at exit. Only the main
// window is tracked, and it is never restored on its own: restore_main_window_state does that
// once the window exists.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app/app.h"

namespace quillmere::app::main_window {

namespace window_state_flags {
inline constexpr std::uint32_t kSize = 1;
inline constexpr std::uint32_t kPosition = 2;
inline constexpr std::uint32_t kMaximized = 4;
inline constexpr std::uint32_t kVisible = 8;
inline constexpr std::uint32_t kDecorations = 16;
inline constexpr std::uint32_t kFullscreen = 32;
}  // namespace window_state_flags

inline constexpr std::uint32_t kMainWindowRestoreFlags =
    window_state_flags::kSize | window_state_flags::kPosition | window_state_flags::kMaximized;
inline constexpr std::string_view kWindowStateFileName = ".window-state.json";
inline constexpr std::string_view kMainWindowLabel = "main";

// One window's record, in physical pixels and desktop coordinates.
struct SavedWindowState {
  std::uint32_t width = 0;  // inner size
  std::uint32_t height = 0;
  std::int32_t x = 0;  // outer position
  std::int32_t y = 0;
  std::int32_t prev_x = 0;  // position before the window was maximized
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  // Nothing has been saved for the window yet.
  bool is_empty() const;
  friend bool operator==(const SavedWindowState&, const SavedWindowState&) = default;
};

using SavedWindowStates = std::map<std::string, SavedWindowState, std::less<>>;

// The records of a file's text; a text that is not such a document gives none at all.
SavedWindowStates parse_window_states(std::string_view text);
// Pretty-printed with two-space indentation, fields in their order.
std::string serialize_window_states(const SavedWindowStates& states);

// A monitor of the desktop, in physical pixels.
struct Monitor {
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t work_x = 0;
  std::int32_t work_y = 0;
  std::uint32_t work_width = 0;
  std::uint32_t work_height = 0;
  double scale_factor = 1.0;
};
using MonitorSource = std::function<std::vector<Monitor>()>;

// Whether a rectangle would be seen: one of its corners lies on a monitor (left and top edges
// included, right and bottom edges excluded).
bool is_on_a_monitor(const std::vector<Monitor>& monitors, std::int32_t x, std::int32_t y, std::uint32_t width,
                     std::uint32_t height);

class WindowStateStore {
 public:
  // `monitors` lists the desktop's monitors (none on a host without a display).
  WindowStateStore(std::filesystem::path file, MonitorSource monitors);

  // Reads the file; a missing or broken file leaves no records and is no error.
  void load();
  // Writes every record.
  std::expected<void, std::string> save() const;

  static bool is_tracked(std::string_view label) { return label == kMainWindowLabel; }

  // Applies the window's record for the parts `flags` selects, in this order: position (only
  // when the saved place is on a monitor), size, maximized. Without a record (or an empty one)
  // nothing is applied and the window's current state becomes its record.
  std::expected<void, std::string> restore(desktop::app::Window& window, std::uint32_t flags);
  // Brings the record of a tracked window up to date from the window itself.
  void capture(const desktop::app::Window& window);

  std::optional<SavedWindowState> record(std::string_view label) const;
  std::vector<Monitor> monitors() const;

 private:
  std::filesystem::path file_;
  MonitorSource monitors_;
  mutable std::mutex mutex_;
  SavedWindowStates states_;
  std::mutex restore_mutex_;  // one restore at a time
};

// Registers the store as managed state at setup (reading the file once) and saves the open
// tracked windows' records when the application exits. It restores no window on its own.
class WindowStatePlugin : public desktop::app::Plugin {
 public:
  explicit WindowStatePlugin(MonitorSource monitors = {}) : monitors_(std::move(monitors)) {}
  std::string name() const override { return "window-state"; }
  std::expected<void, std::string> setup(desktop::app::AppHandle& app) override;
  bool handle(desktop::app::AppHandle&, desktop::app::PluginCall&) override { return false; }
  void on_run_event(desktop::app::AppHandle& app, const desktop::app::RunEvent& event) override;

 private:
  MonitorSource monitors_;
};

}  // namespace quillmere::app::main_window
