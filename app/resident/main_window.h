#pragma once

// The main window while the resident monitor runs: opened on demand, shown only once its page
// has loaded, sent to a requested page, and hidden instead of closed.

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/resident/destination.h"
#include "desktop/host/app.h"

namespace quillmere::app::resident {

// Managed state, one per process. The open lock serialises opens and ready handshakes and is
// always taken before the page lock; the page lock is never held across a window operation.
struct MainWindowState {
  std::mutex open_lock;
  std::mutex page_lock;
  bool front_end_ready = false;  // never cleared once the page has loaded
  bool open_requested = false;   // an open since the window was last hidden
  std::optional<Destination> pending_destination;
};

// Creates the main window when there is none (hidden, from its configured definition, with the
// restore of its saved state queued on the main thread) and records the destination; when the
// page has loaded it shows the window and sends the page there at once, otherwise the ready
// handshake does. Fails with the framework's error, or "main window configuration is missing".
std::expected<void, std::string> open_main_window(const desktop::host::AppHandle& app, Destination destination,
                                                  std::string_view source);
// open_main_window on a detached task; a failure is only logged.
void spawn_open_main_window(const desktop::host::AppHandle& app, Destination destination, std::string source);
// Brings the main window forward (back in the taskbar, unminimized, shown, focused) if it exists.
std::expected<void, std::string> show_main_window(const desktop::host::AppHandle& app);
// The page has loaded: shows the window and returns the destination to show when an open is
// pending; a page that loads again after the window was hidden gets nothing and stays hidden.
std::expected<std::optional<Destination>, std::string> mark_main_window_ready(const desktop::host::AppHandle& app);

// The window-event handler's rule for the main window's close request: without a resident
// monitor (or with it disabled) the application exits with code 0; otherwise the close is
// prevented and the window hidden and taken out of the taskbar. Other windows and events are
// left alone.
void hide_main_window_on_close_request(const desktop::host::AppHandle& app, desktop::host::Window& window,
                                       const desktop::host::WindowEvent& event);

// The single-instance callback: ignores the start while the runtime update prompt is up
// (`update_required`) or when any argument after the program path is "--background";
// otherwise brings the main window up from a detached task (source "manual_relaunch").
// The working folder is not used.
void handle_second_instance(const desktop::host::AppHandle& app, bool update_required,
                            const std::vector<std::string>& arguments, const std::string& working_folder);

}  // namespace quillmere::app::resident
