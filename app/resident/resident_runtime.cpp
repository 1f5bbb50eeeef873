#include "app/resident/resident_runtime.h"

#include "app/commands/storage_commands.h"
#include "app/labels/native_labels.h"
#include "app/resident/application_icons.h"
#include "app/resident/memory_release.h"
#include "app/resident/presentation_loop.h"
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

std::expected<void, platform::error::PlatformError> start_resident(const desktop::host::AppHandle& app,
                                                                   ResidentStart start) {
  auto state = std::make_shared<ResidentState>(load_resident_preferences(app));
  auto handle = app;
  handle.manage(state);
  // The panel's "Open location" reveals only a program the latest reading listed.
  std::weak_ptr<ResidentState> listed = state;
  handle.manage(std::make_shared<commands::MonitoredProgramFiles>(commands::MonitoredProgramFiles{[listed] {
    std::vector<std::string> files;
    const auto held = listed.lock();
    if (!held) return files;
    const auto reading = held->latest_reading();
    if (reading.memory.value && reading.memory.value->processes) {
      for (const auto& application : reading.memory.value->processes->applications)
        if (application.icon_path) files.push_back(*application.icon_path);
    }
    return files;
  }}));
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
  // Windows and icons are served by their own thread; the sampling thread only raises requests,
  // and its pacing asks for a redraw at most once a second.
  auto presentation = std::make_shared<PresentationLoop>(PresentationLoop::Pass{
      [weak, app] {
        if (const auto held = weak.lock()) send_reading(app, *held);
      },
      [weak, app] {
        const auto held = weak.lock();
        if (!held) return;
        // A preferences update in progress owns the displays until it has saved or rolled back.
        std::lock_guard update(held->update_lock);
        const auto preferences = held->preferences();
        const monitoring::MonitoringReading reading = held->latest_reading();
        refresh_tray_display(app, preferences, reading);
      }},
      app.runtime().clock().steady());
  handle.manage(presentation);
  // Held weakly as well: the presentation thread may drop the last hold on the state, and the
  // state's end must not end the thread it runs on.
  std::weak_ptr<PresentationLoop> presenter = presentation;
  hooks.publish = [weak, presenter](const monitoring::MonitoringReading& reading) {
    const auto held = weak.lock();
    if (!held) return;
    held->publish(reading);
    if (const auto loop = presenter.lock()) loop->request(PresentationLoop::kReading);
  };
  hooks.refresh_displays = [presenter] {
    if (const auto loop = presenter.lock()) loop->request(PresentationLoop::kDisplay);
  };
  hooks.first_applications = [app, clock = start.clock](const std::vector<monitoring::MemoryApplication>& applications) {
    std::vector<ResidentIconSource> icons;
    for (const auto& application : applications) icons.push_back({application.icon_path, application.is_bundle});
    (void)app.runtime().spawn_blocking([app, clock, icons = std::move(icons)] {
      warm_resident_application_icons(
          app, icons,
          platform::file_icon::host_file_icon_sources(platform::file_icon::installed_icon_decoder(clock)), clock);
    });
  };
  hooks.tray_summary = [app] { return tray_summary(app); };
  hooks.catalogue_collected = [weak](std::uint8_t bit) {
    if (const auto held = weak.lock()) held->catalogue_demand.fetch_and(static_cast<std::uint8_t>(~(1u << bit)));
  };
  // A language chosen in the main window reaches the tray's menus and texts even while the
  // monitor is off and no reading would redraw them.
  labels::listen_for_settings_changes(app, [weak] {
    if (const auto held = weak.lock()) held->refresh();
  });
  state->start_sampling(monitoring::host_sampling_sources(start.root), std::move(hooks), start.clock, start.timings);
  load_memory_release_preferences(app);
  log::info("quillmere_lib::resident", "resident_started", {{"enabled", state->enabled() ? "true" : "false"}});
  return {};
}

void stop_resident(const desktop::host::AppHandle& app) {
  if (auto state = app.state<ResidentState>()) (*state)->stop_sampling();
  // After the sampling: nothing asks for a pass any more.
  if (auto presentation = app.state<PresentationLoop>()) (*presentation)->stop();
  if (auto release = app.state<MemoryReleaseState>()) (*release)->stop_automatic();
}

}  // namespace quillmere::app::resident
