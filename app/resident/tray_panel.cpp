#include "app/resident/tray_panel.h"

#include "app/dispatch/command_error.h"
#include "app/main_window/main_window_restore.h"
#include "app/product/windows.h"
#include "app/resident/resident_state.h"
#include "base/json/codec.h"
#include "core/shared/log/logger.h"
#include "core/system_resources/panel_placement.h"

namespace quillmere::app::resident {

namespace log = core::shared::log;
namespace sr = core::system_resources;
using desktop::host::AppHandle;
using desktop::host::Window;

namespace {

constexpr std::string_view kPanelTarget = "quillmere_lib::resident::panel";
constexpr std::string_view kPanelMetricEvent = "resident-panel-metric";

std::shared_ptr<ResidentState> panel_resident_state(const AppHandle& app) {
  auto state = app.state<ResidentState>();
  return state ? *state : nullptr;
}

// The top right of the first work area the desktop reports; nothing without a display.
void place_panel_window(const AppHandle& app, Window& window) {
  auto monitors = app.state<main_window::MonitorWorkAreas>();
  if (!monitors || !(*monitors)->list) return;
  const auto areas = (*monitors)->list();
  if (areas.empty()) return;
  const auto& area = areas.front();
  const double scale = window.state().scale_factor > 0 ? window.state().scale_factor : 1.0;
  const auto placed = sr::place_panel({static_cast<double>(area.x), static_cast<double>(area.y),
                                       static_cast<double>(area.width), static_cast<double>(area.height), scale},
                                      std::nullopt);
  window.update([&](Window::State& state) {
    state.x = sr::panel_coordinate(placed.x);
    state.y = sr::panel_coordinate(placed.y);
    state.width = sr::panel_extent(placed.width) / scale;
    state.height = sr::panel_extent(placed.height) / scale;
  });
  log::info(kPanelTarget, "resident_panel_positioned",
            {{"scale", std::to_string(scale)},
             {"x", std::to_string(placed.x)},
             {"y", std::to_string(placed.y)},
             {"width", std::to_string(placed.width)},
             {"height", std::to_string(placed.height)}});
}

}  // namespace

std::expected<void, std::string> ensure_resident_panel_window(const AppHandle& app) {
  auto state = panel_resident_state(app);
  if (!state) return std::unexpected(std::string("resident monitor is not running"));
  std::lock_guard lock(state->panel_window_lock);
  if (app.window(product::kTrayPanelWindow)) return {};
  desktop::config::WindowDefinition definition;
  definition.label = std::string(product::kTrayPanelWindow);
  definition.url = "tray-panel.html";
  definition.title = "Quillmere";
  definition.width = sr::kPanelWidth;
  definition.height = sr::kPanelHeight;
  definition.visible = false;
  definition.decorations = false;
  definition.shadow = true;
  definition.always_on_top = true;
  definition.focus = false;
  definition.skip_taskbar = true;
  const auto started = std::chrono::steady_clock::now();
  if (auto created = app.create_window(definition); !created) return std::unexpected(created.error());
  log::info(
      kPanelTarget, "resident_panel_created",
      {{"elapsed_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                           .count())}});
  return {};
}

std::expected<void, std::string> open_resident_panel(const AppHandle& app) {
  auto state = panel_resident_state(app);
  if (!state || !state->enabled()) return {};
  log::info(kPanelTarget, "resident_panel_open_requested", {{"ready", state->panel_ready.load() ? "true" : "false"}});
  state->panel_visible.store(true);
  if (auto ensured = ensure_resident_panel_window(app); !ensured) {
    hide_resident_panel(app);
    return ensured;
  }
  auto window = app.window(product::kTrayPanelWindow);
  if (state->panel_visible.load() && state->enabled() && window) {
    place_panel_window(app, *window);
    window->update([](Window::State& shown) {
      shown.visible = true;
      shown.minimized = false;
      shown.focused = true;
    });
  }
  state->refresh();
  return {};
}

void hide_resident_panel(const AppHandle& app) {
  auto state = panel_resident_state(app);
  if (state) state->panel_visible.store(false);
  if (auto window = app.window(product::kTrayPanelWindow)) {
    window->update([](Window::State& hidden) { hidden.visible = false; });
  }
  if (state) state->refresh();
}

void prewarm_resident_panel(const AppHandle& app) {
  auto state = panel_resident_state(app);
  if (!state || !state->enabled()) return;
  if (auto ensured = ensure_resident_panel_window(app); !ensured) {
    log::warn(kPanelTarget, "resident_panel_prewarm_failed",
              {{"error", dispatch::bounded_error_text(ensured.error())}});
  }
}

void emit_resident_panel_metric(const AppHandle& app, sr::MetricId metric) {
  auto state = panel_resident_state(app);
  if (state) state->panel_metric.store(metric);
  if (auto text = base::json::write_json(metric))
    (void)app.emit_text_to(product::kTrayPanelWindow, kPanelMetricEvent, *text);
  if (state) state->refresh();
}

void handle_resident_panel_window_event(const AppHandle& app, Window& window, const desktop::host::WindowEvent& event) {
  if (window.label() != product::kTrayPanelWindow) return;
  using Kind = desktop::host::WindowEvent::Kind;
  if (event.kind == Kind::CloseRequested) {
    event.prevent_close = true;
    hide_resident_panel(app);
  } else if (event.kind == Kind::Focused) {
    log::info(kPanelTarget, "resident_panel_focus_changed", {{"focused", event.focused ? "true" : "false"}});
    if (!event.focused) hide_resident_panel(app);
  }
}

void register_tray_panel_commands(dispatch::CommandRegistry& registry) {
  registry.add(kResidentOpenPanel, [](dispatch::CommandCall& call, dispatch::NoArguments) -> dispatch::Outcome<void> {
    if (auto opened = open_resident_panel(call.app()); !opened)
      return dispatch::refused(dispatch::command_error_from_failure_text(call.name(), opened.error()));
    return {};
  });
  registry.add(kResidentHidePanel,
               [](dispatch::CommandCall& call, dispatch::NoArguments) { hide_resident_panel(call.app()); });
  registry.add(kResidentSelectMetric, [](dispatch::CommandCall& call, SelectMetricArguments args) {
    emit_resident_panel_metric(call.app(), args.metric);
  });
  registry.add(kResidentPanelReady, [](dispatch::CommandCall& call, dispatch::NoArguments) {
    if (auto state = panel_resident_state(call.app())) state->panel_ready.store(true);
    log::info(kPanelTarget, "resident_panel_ready");
  });
  registry.add(kResidentGetPanelMetric,
               [](dispatch::CommandCall& call, dispatch::NoArguments) -> dispatch::Outcome<sr::MetricId> {
                 auto state = panel_resident_state(call.app());
                 if (!state)
                   return dispatch::refused(
                       dispatch::command_error_from_failure_text(call.name(), "monitoring state unavailable"));
                 return state->panel_metric.load();
               });
}

}  // namespace quillmere::app::resident
