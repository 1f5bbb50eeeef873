#include "app/main_window/main_window_restore.h"

#include <fmt/format.h>

#include <cmath>

#include "app/product/windows.h"
#include "core/shared/log/logger.h"

namespace quillmere::app::main_window {

namespace log = core::shared::log;

namespace {

constexpr std::string_view kRestoreLogTarget = "quillmere_lib";

constexpr std::string_view kRestoredWindowLabel = product::kMainWindow;

// Places the window in the middle of the work area it is on (or the first one).
std::expected<void, std::string> centre(const desktop::host::AppHandle& app, desktop::host::Window& window) {
  std::vector<desktop::plugins::MonitorArea> areas;
  if (auto monitors = app.state<MonitorWorkAreas>(); monitors && (*monitors)->list) areas = (*monitors)->list();
  if (areas.empty()) return std::unexpected(std::string("no monitor to centre the window on"));
  auto now = window.state();
  const auto* target = &areas.front();
  for (const auto& area : areas) {
    if (now.x >= area.x && now.x < std::int64_t{area.x} + area.width && now.y >= area.y &&
        now.y < std::int64_t{area.y} + area.height) {
      target = &area;
      break;
    }
  }
  auto width = std::llround(now.width * now.scale_factor);
  auto height = std::llround(now.height * now.scale_factor);
  window.update([&](desktop::host::Window::State& state) {
    state.x = static_cast<std::int32_t>(target->x + (std::int64_t{target->width} - width) / 2);
    state.y = static_cast<std::int32_t>(target->y + (std::int64_t{target->height} - height) / 2);
  });
  return {};
}

}  // namespace

desktop::plugins::WindowStatePlugin::Settings main_window_state_settings(
    std::function<std::vector<desktop::plugins::MonitorArea>()> monitors) {
  desktop::plugins::WindowStatePlugin::Settings settings;
  settings.flags = kMainWindowRestoreFlags;
  settings.track = [](const std::string& label) { return label == kRestoredWindowLabel; };
  settings.skip_initial_restore = {std::string(kRestoredWindowLabel)};
  if (monitors) settings.monitors = std::move(monitors);
  return settings;
}

void restore_main_window_state(const desktop::host::AppHandle& app) {
  auto window = app.window(kRestoredWindowLabel);
  if (!window) {
    log::warn(kRestoreLogTarget, "window_state_restore_skipped", {{"reason", "main_window_missing"}});
    return;
  }

  auto plugin = app.state<desktop::plugins::WindowStatePlugin>();
  if (plugin) {
    (*plugin)->restore(*window, kMainWindowRestoreFlags);
  } else {
    log::warn(kRestoreLogTarget, "window_state_restore_failed",
              {{"label", kRestoredWindowLabel}, {"error", log::bounded_error_text(plugin.error())}});
  }

  auto definition = desktop::config::configured_window(app.context(), kRestoredWindowLabel);
  if (!definition) {
    log::warn(kRestoreLogTarget, "window_state_validation_skipped", {{"reason", "main_window_config_missing"}});
    return;
  }
  auto now = window->state();
  if (!std::isfinite(now.scale_factor) || now.scale_factor <= 0) {
    log::warn(kRestoreLogTarget, "window_state_validation_skipped",
              {{"reason", "scale_factor_unavailable"},
               {"error", fmt::format("the window reports no usable scale factor ({})", now.scale_factor)}});
    return;
  }
  // The host keeps logical sizes; the check works on what the window system measures.
  double logical_width = static_cast<double>(std::lround(now.width * now.scale_factor)) / now.scale_factor;
  double logical_height = static_cast<double>(std::lround(now.height * now.scale_factor)) / now.scale_factor;

  bool too_small = (definition->min_width && *definition->min_width > logical_width) ||
                   (definition->min_height && *definition->min_height > logical_height);
  if (!too_small) return;
  double corrected_width = definition->min_width.value_or(logical_width);
  double corrected_height = definition->min_height.value_or(logical_height);
  log::warn(kRestoreLogTarget, "window_state_size_recovered",
            {{"label", kRestoredWindowLabel},
             {"restored_width", logical_width},
             {"restored_height", logical_height},
             {"minimum_width", corrected_width},
             {"minimum_height", corrected_height}});

  // Setting the size cannot fail: the window takes the new size at once and its host carries it
  // out later on the window system's own loop (a window gone by then drops it), so the
  // size-recovery failure line has nothing to report.
  window->update([&](desktop::host::Window::State& state) {
    state.width = corrected_width;
    state.height = corrected_height;
  });
  if (auto centred = centre(app, *window); !centred) {
    log::warn(kRestoreLogTarget, "window_state_center_recovery_failed",
              {{"label", kRestoredWindowLabel}, {"error", log::bounded_error_text(centred.error())}});
  }
}

}  // namespace quillmere::app::main_window
