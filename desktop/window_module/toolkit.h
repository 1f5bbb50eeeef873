#pragma once

// What the window module does with the toolkit; the program reaches these only through the
// module's table (desktop/window_mode/window_module.h).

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

}  // namespace quillmere::desktop::window_mode

namespace quillmere::desktop::tray {

// A status-notifier item on the session bus; null without an open display or a session bus.
std::shared_ptr<TrayIcon> create_status_notifier_tray(host::AppHandle app, TrayOptions options);

}  // namespace quillmere::desktop::tray
