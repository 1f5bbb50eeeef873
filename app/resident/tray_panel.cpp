#include "app/resident/tray_panel.h"

#include <fmt/format.h>

#include <cmath>

#include "app/dispatch/command_error.h"
#include "app/product/windows.h"
#include "app/resident/resident_state.h"
#include "base/json/codec.h"
#include "core/shared/log/logger.h"
#include "core/system_resources/display/display_service.h"
#include "core/system_resources/panel_placement.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::app::resident {

namespace log = core::shared::log;
namespace sr = core::system_resources;
namespace display = core::system_resources::display;
using desktop::host::AppHandle;
using desktop::host::Window;

namespace {

constexpr std::string_view kPanelTarget = "quillmere_lib::resident::panel";
constexpr std::string_view kPanelMetricEvent = "resident-panel-metric";
constexpr std::string_view kTaskbarSourcePrefix = "taskbar-";
// While a deferred focus loss waits for its click, the pointer is looked at this often; leaving
// every trigger without a click hides the panel.
constexpr auto kPointerWatchInterval = std::chrono::milliseconds(150);

std::shared_ptr<ResidentState> panel_resident_state(const AppHandle& app) {
  auto state = app.state<ResidentState>();
  return state ? *state : nullptr;
}

std::string elapsed_ms_since(const AppHandle& app, platform::host::MonotonicTime since) {
  return std::to_string(app.runtime().clock().elapsed_ms(since));
}

std::string decimal(double value) { return fmt::format("{}", value); }

std::string_view metric_log_name(sr::MetricId metric) {
  switch (metric) {
    case sr::MetricId::cpu:
      return "Cpu";
    case sr::MetricId::memory:
      return "Memory";
    case sr::MetricId::network:
      return "Network";
    case sr::MetricId::disk:
      return "Disk";
  }
  return "Cpu";
}

// The desktop as the window host sees it; a test manages its own.
PanelScreen panel_screen(const AppHandle& app) {
  if (auto managed = app.state<PanelScreen>()) return **managed;
  PanelScreen screen;
  screen.monitors = [app]() -> std::expected<std::vector<desktop::window_mode::Monitor>, std::string> {
    return desktop::window_mode::current_monitors(app);
  };
  screen.pointer = [] { return desktop::window_mode::pointer_now(); };
  // A status area that took the focus is under the pointer: none of our windows holds it then.
  screen.focus_under_pointer = [app] {
    for (const auto& window : app.windows())
      if (window->state().focused) return false;
    return true;
  };
  return screen;
}

std::optional<sr::PanelPoint> hit_area_anchor(const AppHandle& app, std::string_view source) {
  auto service = app.state<display::TaskbarDisplayService>();
  if (!service) return std::nullopt;
  for (const auto& [rect, kind] : (*service)->hit_areas()) {
    if (std::string(kTaskbarSourcePrefix) + std::string(display::tray_icon_id(kind)) != source) continue;
    return sr::PanelPoint{static_cast<double>(static_cast<std::int64_t>(rect.left) + rect.right) / 2,
                          static_cast<double>(static_cast<std::int64_t>(rect.top) + rect.bottom) / 2};
  }
  return std::nullopt;
}

std::optional<sr::PanelPoint> panel_anchor(const AppHandle& app, const std::string& source) {
  std::optional<sr::PanelPoint> anchor;
  if (auto places = app.state<TrayIconPlaces>()) {
    if (const auto rect = (*places)->find(source))
      anchor = sr::PanelPoint{rect->left + rect->width / 2, rect->top + rect->height / 2};
  }
  if (auto area = hit_area_anchor(app, source)) anchor = area;
  return anchor;
}

bool contains(const desktop::window_mode::Monitor& monitor, const sr::PanelPoint& point) {
  return point.x >= monitor.x && point.x < static_cast<double>(monitor.x) + monitor.width && point.y >= monitor.y &&
         point.y < static_cast<double>(monitor.y) + monitor.height;
}

// Places the panel beside its anchor; nothing to place when there is no primary monitor.
std::expected<void, std::string> place_panel_window(const AppHandle& app, Window& window, const PanelScreen& screen,
                                                    std::optional<sr::PanelPoint> anchor) {
  if (!screen.monitors) return {};
  auto monitors = screen.monitors();
  if (!monitors) return std::unexpected(monitors.error());
  const desktop::window_mode::Monitor* chosen = nullptr;
  if (anchor) {
    for (const auto& monitor : *monitors) {
      if (contains(monitor, *anchor)) {
        chosen = &monitor;
        break;
      }
    }
  }
  if (chosen == nullptr) {
    for (const auto& monitor : *monitors) {
      if (monitor.primary) {
        chosen = &monitor;
        break;
      }
    }
  }
  if (chosen == nullptr) return {};
  const double scale = chosen->scale_factor > 0 ? chosen->scale_factor : 1.0;
  const auto placed = sr::place_panel({static_cast<double>(chosen->work_x), static_cast<double>(chosen->work_y),
                                       static_cast<double>(chosen->work_width),
                                       static_cast<double>(chosen->work_height), scale},
                                      anchor);
  window.update([&](Window::State& state) {
    state.x = sr::panel_coordinate(placed.x);
    state.y = sr::panel_coordinate(placed.y);
    state.width = sr::panel_extent(placed.width) / scale;
    state.height = sr::panel_extent(placed.height) / scale;
  });
  (void)app;
  log::info(kPanelTarget, "resident_panel_positioned",
            {{"scale", decimal(scale)},
             {"x", decimal(placed.x)},
             {"y", decimal(placed.y)},
             {"width", decimal(placed.width)},
             {"height", decimal(placed.height)}});
  return {};
}

bool pointer_on_trigger(const AppHandle& app, const desktop::window_mode::PointerState& pointer) {
  if (auto places = app.state<TrayIconPlaces>()) {
    for (const auto kind : display::kAllDisplayKinds) {
      const auto rect = (*places)->find(display::tray_icon_id(kind));
      if (!rect) continue;
      if (pointer.x >= rect->left && pointer.x < rect->left + rect->width && pointer.y >= rect->top &&
          pointer.y < rect->top + rect->height)
        return true;
    }
  }
  auto service = app.state<display::TaskbarDisplayService>();
  if (!service) return false;
  const auto x = sr::panel_coordinate(std::trunc(pointer.x)), y = sr::panel_coordinate(std::trunc(pointer.y));
  for (const auto& [rect, kind] : (*service)->hit_areas()) {
    if (x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom) return true;
  }
  return false;
}

// The status area tells nothing when the pointer leaves an icon: after a deferred focus loss
// the pointer is watched instead, until a click decides or the pointer leaves every trigger.
void watch_pointer_after_deferral(const AppHandle& app) {
  (void)app.runtime().after(kPointerWatchInterval, [app] {
    app.post([app] {
      auto state = panel_resident_state(app);
      if (!state || !state->panel_visible.load()) return;
      const auto screen = panel_screen(app);
      const auto pointer = screen.pointer ? screen.pointer() : std::nullopt;
      if (pointer && pointer_on_trigger(app, *pointer)) {
        watch_pointer_after_deferral(app);
        return;
      }
      hide_resident_panel_if_unfocused(app);
    });
  });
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
  const auto started = app.runtime().clock().now();
  if (auto created = app.create_window(definition); !created) return std::unexpected(created.error());
  log::info(kPanelTarget, "resident_panel_created", {{"elapsed_ms", elapsed_ms_since(app, started)}});
  return {};
}

std::expected<void, std::string> handle_resident_panel_entry(const AppHandle& app, const std::string& source,
                                                             std::optional<sr::MetricId> metric) {
  auto state = panel_resident_state(app);
  if (!state) return {};
  std::lock_guard entry(state->panel_entry_lock);
  if (state->panel_entry_source() == source && state->panel_visible.load()) {
    log::info(kPanelTarget, "resident_panel_entry", {{"source", source}, {"action", "hide"}, {"reason", "repeated_click"}});
    hide_resident_panel(app);
    return {};
  }
  state->set_panel_entry_source(source);
  const bool switching = state->panel_visible.load();
  const auto stored = state->panel_metric.load();
  auto shown = stored;
  // A metric's icon opens the panel on that metric, whether the panel was shown or not: a click
  // on the memory icon that showed the overview would not be what was asked for.
  if (metric) {
    shown = *metric;
    if (*metric != stored) emit_resident_panel_metric(app, *metric);
  }
  log::info(kPanelTarget, "resident_panel_entry",
            {{"source", source},
             {"switching", switching ? "true" : "false"},
             {"metric", std::string(metric_log_name(shown))}});
  return open_resident_panel(app);
}

std::expected<void, std::string> open_resident_panel(const AppHandle& app) {
  auto state = panel_resident_state(app);
  if (!state || !state->enabled()) return {};
  state->set_panel_open_requested_at(app.runtime().clock().now());
  log::info(kPanelTarget, "resident_panel_open_requested", {{"ready", state->panel_ready.load() ? "true" : "false"}});
  state->panel_visible.store(true);
  const auto failed = [&](std::string error) -> std::expected<void, std::string> {
    hide_resident_panel(app);
    return std::unexpected(std::move(error));
  };
  if (auto ensured = ensure_resident_panel_window(app); !ensured) return failed(ensured.error());
  auto window = app.window(product::kTrayPanelWindow);
  if (state->panel_visible.load() && state->enabled() && window) {
    const auto screen = panel_screen(app);
    if (auto placed = place_panel_window(app, *window, screen, panel_anchor(app, state->panel_entry_source()));
        !placed)
      return failed(placed.error());
    window->update([](Window::State& shown) {
      shown.visible = true;
      shown.minimized = false;
      shown.focused = true;
    });
    if (const auto requested = state->panel_open_requested_at())
      log::info(kPanelTarget, "resident_panel_show_dispatched", {{"elapsed_ms", elapsed_ms_since(app, *requested)}});
  }
  state->refresh();
  return {};
}

void hide_resident_panel(const AppHandle& app) {
  auto state = panel_resident_state(app);
  if (state) {
    state->panel_visible.store(false);
    state->set_panel_open_requested_at(std::nullopt);
  }
  if (auto window = app.window(product::kTrayPanelWindow)) {
    window->update([](Window::State& hidden) {
      hidden.visible = false;
      hidden.focused = false;
    });
  }
  if (state) state->refresh();
}

void hide_resident_panel_if_unfocused(const AppHandle& app) {
  auto state = panel_resident_state(app);
  if (!state || state->panel_open_requested_at()) return;
  auto window = app.window(product::kTrayPanelWindow);
  if (!window) return;
  if (!window->state().focused) hide_resident_panel(app);
}

bool should_defer_resident_panel_blur(const AppHandle& app) {
  if (!app.window(product::kTrayPanelWindow)) return false;
  const auto screen = panel_screen(app);
  const auto pointer = screen.pointer ? screen.pointer() : std::nullopt;
  if (!pointer || !pointer_on_trigger(app, *pointer)) return false;
  return pointer->primary_down || (screen.focus_under_pointer && screen.focus_under_pointer());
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
    if (event.focused) {
      auto state = panel_resident_state(app);
      if (const auto requested = state ? state->take_panel_open_requested_at() : std::nullopt)
        log::info(kPanelTarget, "resident_panel_focused", {{"elapsed_ms", elapsed_ms_since(app, *requested)}});
    } else if (should_defer_resident_panel_blur(app)) {
      log::info(kPanelTarget, "resident_panel_blur_deferred", {{"reason", "tray_interaction"}});
      watch_pointer_after_deferral(app);
    } else {
      hide_resident_panel(app);
    }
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
                       dispatch::command_error_from_failure_text(call.name(), "panel metric unavailable"));
                 return state->panel_metric.load();
               });
}

}  // namespace quillmere::app::resident
