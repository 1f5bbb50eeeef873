#pragma once

// The monitor's pop-up panel: a borderless window "tray-panel" created hidden and kept for the
// life of the program, shown at the top right of the primary monitor's work area (the side a
// desktop's status area sits on when no icon tells where it was clicked), hidden again when it
// loses the focus or is asked to close, and the metric it shows shared with its page.

#include <expected>
#include <string>

#include "app/dispatch/dispatcher.h"
#include "core/system_resources/readings.h"
#include "desktop/host/app.h"

namespace quillmere::app::resident {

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
  static constexpr auto fields = std::tuple{field("metric", &T::metric)};
};

}  // namespace quillmere::base::json
