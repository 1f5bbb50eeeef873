#include "app/resident/main_window.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "app/events/desktop_events.h"
#include "app/main_window/main_window_restore.h"
#include "app/product/windows.h"
#include "app/resident/background_launch.h"
#include "app/resident/resident_state.h"
#include "app/resident/tray_panel.h"
#include "core/shared/log/logger.h"

namespace quillmere::app::resident {

namespace log = core::shared::log;
using desktop::host::AppHandle;
using desktop::host::Window;

namespace {

constexpr std::string_view kTarget = "quillmere_lib::resident::main_window";
constexpr std::string_view kCloseTarget = "quillmere_lib::resident";
constexpr std::string_view kMainLabel = product::kMainWindow;

}  // namespace

std::expected<void, std::string> open_main_window(const AppHandle& app, Destination destination,
                                                  std::string_view source) {
  auto found = app.state<MainWindowState>();
  if (!found) return std::unexpected(found.error());
  auto& state = **found;
  // The panel is a transient companion: bringing the main window up always puts it away, and
  // the monitor stops sampling for it.
  hide_resident_panel(app);

  std::lock_guard opening(state.open_lock);
  {
    std::lock_guard page(state.page_lock);
    state.open_requested = true;
    state.pending_destination = destination;
  }

  if (!app.window(kMainLabel)) {
    auto definition = desktop::config::configured_window(app.context(), kMainLabel);
    if (!definition) return std::unexpected(definition.error());
    auto created = app.create_window(*definition);
    if (!created) return std::unexpected(created.error());
    app.post([app] { main_window::restore_main_window_state(app); });
    log::info(kTarget, "main_window_created", {{"source", source}});
  }

  std::optional<Destination> taken;
  {
    std::lock_guard page(state.page_lock);
    if (state.front_end_ready && state.open_requested) taken = std::exchange(state.pending_destination, std::nullopt);
  }
  if (taken) {
    if (auto shown = show_main_window(app); !shown) return shown;
    if (*taken == Destination::about) {
      events::emit_desktop_event(app, events::kApplicationMenuOpenAbout, nullptr);
    } else if (auto sent = events::emit_desktop_event_to(app, kMainLabel, events::kResidentOpenPage, *taken); !sent) {
      return std::unexpected(sent.error());
    }
  }
  log::info(kTarget, "main_window_open_requested", {{"source", source}});
  return {};
}

void spawn_open_main_window(const AppHandle& app, Destination destination, std::string source) {
  (void)app.runtime().spawn([app, destination, source = std::move(source)] {
    if (auto opened = open_main_window(app, destination, source); !opened) {
      log::warn(kTarget, "main_window_open_failed",
                {{"source", source}, {"error", log::bounded_error_text(opened.error())}});
    }
  });
}

std::expected<void, std::string> show_main_window(const AppHandle& app) {
  auto window = app.window(kMainLabel);
  if (!window) return {};
  window->update([](Window::State& state) {
    state.skip_taskbar = false;
    state.minimized = false;
    state.visible = true;
    state.focused = true;
  });
  log::info(kTarget, "main_window_shown");
  return {};
}

std::expected<std::optional<Destination>, std::string> mark_main_window_ready(const AppHandle& app) {
  auto found = app.state<MainWindowState>();
  if (!found) return std::unexpected(found.error());
  auto& state = **found;
  std::lock_guard opening(state.open_lock);
  std::optional<Destination> taken;
  {
    std::lock_guard page(state.page_lock);
    state.front_end_ready = true;
    if (state.open_requested) taken = std::exchange(state.pending_destination, std::nullopt);
  }
  if (taken) {
    if (auto shown = show_main_window(app); !shown) return std::unexpected(shown.error());
  }
  return taken;
}

void hide_main_window_on_close_request(const AppHandle& app, Window& window, const desktop::host::WindowEvent& event) {
  if (event.kind != desktop::host::WindowEvent::Kind::CloseRequested || window.label() != kMainLabel) return;
  auto resident = app.state<ResidentState>();
  if (!resident || !is_resident_enabled(**resident)) {
    app.exit(0);
    return;
  }
  // The monitor runs, but no icon the user could bring the window back by is on the desktop (no
  // status-notifier host shows ours): the program ends as it does with the monitor off.
  if (!(*resident)->tray_icon_shown()) {
    log::info(kCloseTarget, "main_window_closed", {{"reason", "tray_icon_not_shown"}});
    app.exit(0);
    return;
  }
  event.prevent_close = true;
  window.update([](Window::State& state) {
    state.visible = false;
    state.skip_taskbar = true;
  });
  if (auto found = app.state<MainWindowState>()) {
    std::lock_guard page((*found)->page_lock);
    (*found)->open_requested = false;
    (*found)->pending_destination.reset();
  }
  log::info(kTarget, "main_window_hidden", {{"resident", true}});
  log::info(kCloseTarget, "main_window_hidden", {{"reason", "close_requested"}});
}

void handle_second_instance(const AppHandle& app, bool update_required, const std::vector<std::string>& arguments,
                            const std::string& /*working_folder*/) {
  if (update_required) return;
  if (arguments_contain_background_flag(arguments)) return;
  spawn_open_main_window(app, Destination::main, "manual_relaunch");
}

}  // namespace quillmere::app::resident
