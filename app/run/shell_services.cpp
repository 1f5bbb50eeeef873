#include "app/run/shell_services.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/commands/app_update_commands.h"
#include "app/commands/feedback_commands.h"
#include "app/main_window/main_window_services.h"
#include "app/product/windows.h"
#include "app/resident/main_window.h"
#include "app/resident/resident_runtime.h"
#include "app/resident/tray_panel.h"

namespace quillmere::app::run {

namespace {

// The main window's slots: the runtime check and its prompt, the window's managed state, its
// opening and close rule, and the second-start handler.
void install_main_window_services(ShellServices& services, const platform::host::Clock& clock) {
  services.check_webview_runtime = [] { return webview_runtime::check_host_webview_runtime(); };
  services.show_webview_runtime_update_dialog = [](const AppHandle& app, const WebviewRuntimeCheck&) {
    webview_runtime::show_webview_runtime_update_dialog(
        app, main_window::desktop_prompt_services(app, desktop::plugins::make_zenity_dialogs()));
  };
  services.manage_main_window_state = [](desktop::host::AppBuilder& builder) {
    builder.manage(std::make_shared<resident::MainWindowState>());
  };
  services.open_main_window = [](const AppHandle& app, std::string_view destination,
                                 std::string_view source) -> std::expected<void, std::string> {
    auto page = base::json::enum_from_name<resident::Destination>(destination);
    if (!page) return std::unexpected(fmt::format("unknown main window destination `{}`", destination));
    return resident::open_main_window(app, *page, source);
  };
  services.hide_main_window_on_close_request = [](const AppHandle& app, desktop::host::Window& window,
                                                  const desktop::host::WindowEvent& event) {
    resident::hide_main_window_on_close_request(app, window, event);
    resident::handle_resident_panel_window_event(app, window, event);
  };
  services.start_resident = [clock](const AppHandle& app) {
    return resident::start_resident(app, {.clock = clock});
  };
  services.stop_resident = [](const AppHandle& app) { resident::stop_resident(app); };
  services.prewarm_resident_panel = [](const AppHandle& app) { resident::prewarm_resident_panel(app); };
  services.is_resident_enabled = [](const AppHandle& app) {
    auto state = app.state<resident::ResidentState>();
    return state && resident::is_resident_enabled(**state);
  };
  services.handle_second_instance = [](const AppHandle& app, bool update_required, std::vector<std::string> arguments,
                                       std::string working_folder) {
    resident::handle_second_instance(app, update_required, arguments, working_folder);
  };
}

}  // namespace

WebviewRuntimeCheck no_webview_runtime() {
  // This platform has no such runtime; the pages run on the host's own web engine.
  return WebviewRuntimeCheck{
      std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::Unsupported,
                                                           "no WebView2 runtime on this platform")),
      false};
}

std::expected<void, std::string> show_configured_main_window(const AppHandle& app) {
  std::shared_ptr<desktop::host::Window> window = app.window(product::kMainWindow);
  if (!window) {
    auto definition = desktop::config::configured_window(app.context(), product::kMainWindow);
    if (!definition) return std::unexpected(definition.error());
    auto created = app.create_window(*definition);
    if (!created) return std::unexpected(created.error());
    window = *created;
  }
  window->update([](desktop::host::Window::State& state) {
    state.visible = true;
    state.minimized = false;
    state.focused = true;
  });
  return {};
}

ShellServices installed_shell_services(const platform::host::Clock& clock) {
  ShellServices services;
  services.check_webview_runtime = no_webview_runtime;
  install_main_window_services(services, clock);
  services.start_feedback_drafts = commands::start_feedback_drafts;
  services.start_app_update_scheduler = commands::start_app_update_scheduler;
  services.stop_app_update_scheduler = commands::stop_app_update_scheduler;
  return services;
}

}  // namespace quillmere::app::run
