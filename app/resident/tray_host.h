#pragma once

// The tray display of the running program: figure icons drawn as pictures and shown through the
// desktop's status-notifier indicators, with the display service beside them. Created once at
// resident start and kept as managed state.

#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <string>

#include "core/system_resources/display/tray_display.h"
#include "desktop/host/app.h"

namespace quillmere::app::resident {

namespace display = core::system_resources::display;

struct ResidentDisplay;

// Creates the service and the tray display and makes sure the application icon exists; answers
// no display (and logs "display_folder") when the program has no runtime folder.
std::expected<std::shared_ptr<ResidentDisplay>, display::PlatformError> init_tray_display(
    const desktop::host::AppHandle& app);
// Renders now (start-up, a preferences save); the error goes to the caller.
std::expected<void, display::PlatformError> update_tray_display(
    const desktop::host::AppHandle& app, const core::system_resources::ResidentPreferences& preferences,
    const core::system_resources::MonitoringReading& reading);
// Renders after a new reading; never fails.
void refresh_tray_display(const desktop::host::AppHandle& app,
                          const core::system_resources::ResidentPreferences& preferences,
                          const core::system_resources::MonitoringReading& reading);
// For the sampling summary: the tray's render count (none while a render runs) and its icons.
std::pair<std::optional<std::uint64_t>, std::size_t> tray_summary(const desktop::host::AppHandle& app);
// The managed display service's current status, "tray" before the display exists.
display::ResidentDisplayStatus resident_display_status(const desktop::host::AppHandle& app);

}  // namespace quillmere::app::resident
