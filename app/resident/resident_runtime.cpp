#include "app/resident/resident_runtime.h"

#include "app/resident/memory_release.h"
#include "app/resident/resident_preferences.h"
#include "app/resident/tray_host.h"
#include "core/shared/log/logger.h"

namespace quillmere::app::resident {

namespace log = core::shared::log;

namespace {

constexpr std::string_view kReadingEvent = "resident-reading";

void send_reading(const desktop::host::AppHandle& app, const ResidentState& state) {
  const bool panel = state.panel_visible.load();
  const auto main = app.window("main");
  const bool main_visible = main && main->state().visible;
  if (!panel && !main_visible) return;
  const auto text = monitoring::encode_resident_reading(state.latest_reading());
  if (panel) (void)app.emit_text_to("tray-panel", kReadingEvent, text);
  if (main_visible) (void)app.emit_text_to("main", kReadingEvent, text);
}

}  // namespace

std::expected<void, std::string> start_resident(const desktop::host::AppHandle& app, ResidentStart start) {
  auto state = std::make_shared<ResidentState>(load_resident_preferences(app));
  auto handle = app;
  handle.manage(state);
  if (start.tray) {
    if (auto display = init_tray_display(app); !display) return std::unexpected(display.error());
    if (auto shown = update_tray_display(app, state->preferences(), state->latest_reading()); !shown) {
      return std::unexpected(shown.error());
    }
  }
  // The hooks hold the state weakly: the state owns the loop, and the loop must not keep it alive.
  std::weak_ptr<ResidentState> weak = state;
  monitoring::SamplingHooks hooks;
  hooks.plan = [weak](std::uint8_t detail) {
    const auto held = weak.lock();
    return held ? held->sampling_plan(detail) : monitoring::SamplingPlan{};
  };
  hooks.publish = [weak, app](const monitoring::MonitoringReading& reading) {
    const auto held = weak.lock();
    if (!held) return;
    held->publish(reading);
    send_reading(app, *held);
    // A preferences update in progress owns the displays until it has saved or rolled back.
    std::lock_guard update(held->update_lock);
    refresh_tray_display(app, held->preferences(), reading);
  };
  hooks.catalogue_collected = [weak](std::uint8_t bit) {
    if (const auto held = weak.lock()) held->catalogue_demand.fetch_and(static_cast<std::uint8_t>(~(1u << bit)));
  };
  state->start_sampling(monitoring::host_sampling_sources(start.root), std::move(hooks), start.timings);
  load_memory_release_preferences(app);
  log::info("quillmere_lib::resident", "resident_started", {{"enabled", state->enabled() ? "true" : "false"}});
  return {};
}

void stop_resident(const desktop::host::AppHandle& app) {
  if (auto state = app.state<ResidentState>()) (*state)->stop_sampling();
  if (auto release = app.state<MemoryReleaseState>()) (*release)->stop_automatic();
}

}  // namespace quillmere::app::resident
