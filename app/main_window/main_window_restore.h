#pragma once

// The main window reopens with the size, position and maximized state it last had, corrected
// to its configured minimum.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "desktop/host/app.h"
#include "desktop/plugins/window_state.h"

namespace quillmere::app::main_window {

// Saved parts of the main window: size, position, maximized.
inline constexpr std::uint32_t kMainWindowRestoreFlags =
    desktop::plugins::kStateSize | desktop::plugins::kStatePosition | desktop::plugins::kStateMaximized;

// The window-state plugin's settings for this program: only the main window is tracked, and it
// is not restored when it is created, since restore_main_window_state does that itself.
// `monitors` lists the desktop's monitors (none on a host without a display).
desktop::plugins::WindowStatePlugin::Settings main_window_state_settings(
    std::function<std::vector<desktop::plugins::MonitorArea>()> monitors = {});

// The work areas of the desktop's monitors, for centring a window; managed by a host that knows
// them. Without it a window cannot be centred.
struct MonitorWorkAreas {
  std::function<std::vector<desktop::plugins::MonitorArea>()> list;
};

// Restores the main window's saved state (through the window-state plugin, which the run manages
// as state) and, when the
// result is smaller than the configured minimum, sets the minimum size and centres the window.
// Runs on the main thread right after the window was created; every outcome is logged.
void restore_main_window_state(const desktop::host::AppHandle& app);

}  // namespace quillmere::app::main_window
