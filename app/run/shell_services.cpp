#include "app/run/shell_services.h"

#include "app/main_window/main_window_services.h"

namespace quillmere::app::run {

WebviewRuntimeCheck no_webview_runtime() {
  // This platform has no such runtime; the pages run on the host's own web engine.
  return WebviewRuntimeCheck{std::unexpected(std::string("no WebView2 runtime on this platform")), false};
}

std::expected<void, std::string> show_configured_main_window(const AppHandle& app) {
  std::shared_ptr<desktop::host::Window> window = app.window("main");
  if (!window) {
    auto definition = desktop::config::configured_window(app.context(), "main");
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

ShellServices installed_shell_services() {
  ShellServices services;
  services.check_webview_runtime = no_webview_runtime;
  main_window::install_main_window_services(services);
  return services;
}

}  // namespace quillmere::app::run
