#pragma once

// What the window module does with the toolkit; the program reaches these only through the
// module's table (desktop/window_mode/window_module.h).

#include <gtk/gtk.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/assets/asset_table.h"
#include "desktop/host/app.h"
#include "desktop/plugins/dialog.h"
#include "desktop/tray/tray.h"
#include "desktop/window_mode/host.h"
#include "platform/error/platform_error.h"

namespace quillmere::desktop::window_mode {

// Opens the windows with GTK and WebKitGTK; fails (and changes nothing) when no display can be
// opened.
std::expected<std::unique_ptr<PageHost>, platform::error::PlatformError> start_window_host(
    host::AppHandle app, const assets::EmbeddedAssetTable& assets);
// From the toolkit's display; none while it is not open.
std::vector<Monitor> toolkit_monitors();
std::optional<PointerState> toolkit_pointer();
std::shared_ptr<plugins::DialogBackend> make_toolkit_dialogs(std::shared_ptr<plugins::DialogBackend> fallback);

// A size (logical pixels, inside the frame) made to fit the work area of the monitor the window is
// on, or opens on: the screen less the desktop's panels, and less the window manager's frame
// (the window's own once shown, before that the frame of the window it belongs to).
struct WorkAreaFit {
  int width = 0;
  int height = 0;
  GdkRectangle area{};
  GtkRequisition frame{};
};
WorkAreaFit fit_to_work_area(GtkWindow* window, int width, int height);
// For a shown window that is neither maximized nor full screen: no larger than the work area,
// frame included, and moved inside it where it reaches past an edge. `label` names it in the log.
void keep_on_work_area(GtkWindow* window, std::string_view label);

}  // namespace quillmere::desktop::window_mode

namespace quillmere::desktop::tray {

// A status-notifier item on the session bus; null without an open display or a session bus.
std::shared_ptr<TrayIcon> create_status_notifier_tray(host::AppHandle app, TrayOptions options);

}  // namespace quillmere::desktop::tray
