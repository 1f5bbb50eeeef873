#include "app/main_window/main_window_restore.h"

#include <fmt/format.h>

#include <cmath>

#include "app/main_window/window_state.h"
#include "app/resident/background_launch.h"
#include "app/resident/main_window.h"
#include "core/shared/log/logger.h"

namespace quillmere::app::main_window {

namespace log = core::shared::log;

namespace {

constexpr std::string_view kTarget = "quillmere_lib";

// Places the window in the middle of the work area of the monitor it is on (or the first one).
std::expected<void, std::string> centre(const desktop::app::AppHandle& app, desktop::app::Window& window) {
  std::vector<Monitor> monitors;
  if (auto store = app.state<WindowStateStore>()) monitors = (*store)->monitors();
  if (monitors.empty()) return std::unexpected(std::string("no monitor to centre the window on"));
  auto now = window.state();
  const Monitor* target = &monitors.front();
  for (const auto& monitor : monitors) {
    if (is_on_a_monitor({monitor}, now.x, now.y, 1, 1)) {
      target = &monitor;
      break;
    }
  }
  auto width = static_cast<std::int64_t>(std::lround(now.width * now.scale_factor));
  auto height = static_cast<std::int64_t>(std::lround(now.height * now.scale_factor));
  window.update([&](desktop::app::Window::State& state) {
    state.x = static_cast<std::int32_t>(target->work_x + (std::int64_t{target->work_width} - width) / 2);
    state.y = static_cast<std::int32_t>(target->work_y + (std::int64_t{target->work_height} - height) / 2);
  });
  return {};
}

}  // namespace

void restore_main_window_state(const desktop::app::AppHandle& app) {
  auto window = app.window(kMainWindowLabel);
  if (!window) {
    log::warn(kTarget, "window_state_restore_skipped", {{"reason", "main_window_missing"}});
    return;
  }

  auto store = app.state<WindowStateStore>();
  auto restored = store ? (*store)->restore(*window, kMainWindowRestoreFlags)
                        : std::expected<void, std::string>(std::unexpected(store.error()));
  if (!restored) {
    log::warn(kTarget, "window_state_restore_failed",
              {{"label", kMainWindowLabel}, {"error", log::bounded_error_text(restored.error())}});
  }

  auto definition = desktop::config::configured_window(app.context(), kMainWindowLabel);
  if (!definition) {
    log::warn(kTarget, "window_state_validation_skipped", {{"reason", "main_window_config_missing"}});
    return;
  }
  auto now = window->state();
  if (!std::isfinite(now.scale_factor) || now.scale_factor <= 0) {
    log::warn(kTarget, "window_state_validation_skipped",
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
  log::warn(kTarget, "window_state_size_recovered",
            {{"label", kMainWindowLabel},
             {"restored_width", logical_width},
             {"restored_height", logical_height},
             {"minimum_width", corrected_width},
             {"minimum_height", corrected_height}});

  window->update([&](desktop::app::Window::State& state) {
    state.width = corrected_width;
    state.height = corrected_height;
  });
  if (auto centred = centre(app, *window); !centred) {
    log::warn(kTarget, "window_state_center_recovery_failed",
              {{"label", kMainWindowLabel}, {"error", log::bounded_error_text(centred.error())}});
  }
}

void handle_second_instance(const desktop::app::AppHandle& app, bool update_required,
                            const std::vector<std::string>& arguments, const std::string& /*working_folder*/) {
  if (update_required) return;
  if (resident::arguments_contain_background_flag(arguments)) return;
  resident::spawn_open_main_window(app, resident::Destination::main, "manual_relaunch");
}

}  // namespace quillmere::app::main_window
