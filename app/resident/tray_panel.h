#pragma once

// The monitor's pop-up panel: a borderless window "tray-panel" created hidden and kept for the
// life of the program, opened beside the tray icon or taskbar item that was clicked (at the top
// right of the primary monitor's work area when nothing tells where), closed again by a second
// click on the same icon, moved by a click on another one, hidden when it loses the focus or is
// asked to close, and the metric it shows shared with its page.

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/dispatcher.h"
#include "core/system_resources/readings.h"
#include "desktop/host/app.h"
#include "desktop/window_mode/host.h"

namespace quillmere::app::resident {

// A tray icon's place on the screen, physical pixels.
struct TrayIconRect {
  double left = 0;
  double top = 0;
  double width = 0;
  double height = 0;
};

// Where the desktop last said each tray icon is. A status-notifier host tells it only with an
// activation (the point of the click), so an icon has a place once it was clicked.
class TrayIconPlaces {
 public:
  void note(std::string id, TrayIconRect rect) {
    std::lock_guard lock(mutex_);
    places_[std::move(id)] = rect;
  }
  std::optional<TrayIconRect> find(std::string_view id) const {
    std::lock_guard lock(mutex_);
    const auto found = places_.find(std::string(id));
    if (found == places_.end()) return std::nullopt;
    return found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, TrayIconRect> places_;
};

// What the panel asks of the desktop. Managed by tests; the running program asks the window host.
struct PanelScreen {
  std::function<std::expected<std::vector<desktop::window_mode::Monitor>, std::string>()> monitors;
  // The pointer in physical screen pixels; none when it cannot be read.
  std::function<std::optional<desktop::window_mode::PointerState>()> pointer;
  // Whether focus moved to what is under the pointer (the click landed there).
  std::function<bool()> focus_under_pointer;
};

// A click on a tray icon (source: its id) or a taskbar item ("taskbar-" and the id): opens the
// panel there, closes it when the same source opened the shown panel, moves it otherwise.
std::expected<void, std::string> handle_resident_panel_entry(const desktop::host::AppHandle& app,
                                                             const std::string& source,
                                                             std::optional<core::system_resources::MetricId> metric);
void hide_resident_panel_if_unfocused(const desktop::host::AppHandle& app);
// True while the pointer rests on a panel trigger whose click is in progress or landed: the
// focus loss that click caused is left to the click.
bool should_defer_resident_panel_blur(const desktop::host::AppHandle& app);

std::expected<void, std::string> ensure_resident_panel_window(const desktop::host::AppHandle& app);
std::expected<void, std::string> open_resident_panel(const desktop::host::AppHandle& app);
void hide_resident_panel(const desktop::host::AppHandle& app);
// Creates the window hidden ahead of the first click while the monitor is on; a failure is logged.
void prewarm_resident_panel(const desktop::host::AppHandle& app);
void emit_resident_panel_metric(const desktop::host::AppHandle& app, core::system_resources::MetricId metric);
// The panel window's events: a close request or a focus loss hides it (the window stays).
void handle_resident_panel_window_event(const desktop::host::AppHandle& app, desktop::host::Window& window,
                                        const desktop::host::WindowEvent& event);

struct SelectMetricArguments {
  core::system_resources::MetricId metric = core::system_resources::MetricId::cpu;
};

inline constexpr dispatch::Command<dispatch::NoArguments, void> kResidentOpenPanel{
    {"resident_open_panel", "resident", dispatch::CommandMode::Task, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<dispatch::NoArguments, void> kResidentHidePanel{
    {"resident_hide_panel", "resident", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};
inline constexpr dispatch::Command<SelectMetricArguments, void> kResidentSelectMetric{
    {"resident_select_metric", "resident", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};
inline constexpr dispatch::Command<dispatch::NoArguments, void> kResidentPanelReady{
    {"resident_panel_ready", "resident", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};
inline constexpr dispatch::Command<dispatch::NoArguments, core::system_resources::MetricId> kResidentGetPanelMetric{
    {"resident_get_panel_metric", "resident", dispatch::CommandMode::Inline, dispatch::Rejection::CommandError}};

void register_tray_panel_commands(dispatch::CommandRegistry& registry);

}  // namespace quillmere::app::resident

namespace quillmere::base::json {

template <>
struct Record<quillmere::app::resident::SelectMetricArguments> {
  using T = quillmere::app::resident::SelectMetricArguments;
  static constexpr std::string_view name = "SelectMetricArguments";
  static constexpr auto fields = field_list(field("metric", &T::metric));
};

}  // namespace quillmere::base::json
