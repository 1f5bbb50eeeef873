#include "desktop/window_mode/host.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/log/log.h"
#include "desktop/window_mode/window_module.h"

namespace quillmere::desktop::window_mode {

namespace {
class BrowserHost : public PageHost {
 public:
  explicit BrowserHost(std::unique_ptr<transport::BrowserServer> server) : server_(std::move(server)) {}
  Mode mode() const override { return Mode::Browser; }
  void stop() override { server_->stop(); }

 private:
  std::unique_ptr<transport::BrowserServer> server_;
};

std::expected<std::unique_ptr<PageHost>, std::string> start_browser(host::AppHandle app,
                                                                    const assets::EmbeddedAssetTable& assets,
                                                                    PageHostOptions& options) {
  auto server = transport::BrowserServer::start(std::move(app), assets, std::move(options.browser));
  if (!server) return std::unexpected(server.error());
  return std::make_unique<BrowserHost>(std::move(*server));
}
}  // namespace

std::vector<Monitor> current_monitors(const host::AppHandle& app) {
  auto list = app.state<MonitorList>();
  return list ? (*list)->monitors() : std::vector<Monitor>{};
}

std::vector<Monitor> monitors_now() {
  // Without the module no display was opened by this program.
  const auto* module = loaded_window_module();
  return module != nullptr ? module->monitors_now() : std::vector<Monitor>{};
}

std::optional<PointerState> pointer_now() {
  const auto* module = loaded_window_module();
  return module != nullptr ? module->pointer_now() : std::nullopt;
}

bool window_mode_available() { return program_window_module().has_value(); }

std::expected<std::string, platform::error::PlatformError> web_engine_version() {
  // Loading the module only to name its version would map the engine in every browser-mode run.
  if (transport::browser_mode_requested()) {
    return std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::Unsupported,
                                                                "browser mode: the web engine is not loaded"));
  }
  auto module = program_window_module();
  if (!module) return std::unexpected(module.error());
  return (*module)->webkit_version();
}

std::expected<std::unique_ptr<PageHost>, std::string> start_page_host(host::AppHandle app,
                                                                      const assets::EmbeddedAssetTable& assets,
                                                                      PageHostOptions options) {
  if (options.force_browser || transport::browser_mode_requested()) {
    // Asked for, or no display at all: only the headless case is worth a line.
    const char* forced = std::getenv("QUILLMERE_BROWSER_MODE");
    if (!options.force_browser && (forced == nullptr || std::string_view(forced) != "1")) {
      base::log::write(base::log::Level::Info, "quillmere_desktop::window_mode",
                       "no display (DISPLAY and WAYLAND_DISPLAY unset): falling back to browser mode");
    }
    return start_browser(std::move(app), assets, options);
  }
  auto module = options.window_module ? options.window_module() : program_window_module();
  auto windows = module ? (*module)->start_window_host(app, assets)
                        : std::expected<std::unique_ptr<PageHost>, platform::error::PlatformError>(
                              std::unexpected(module.error()));
  if (windows) return std::move(*windows);
  base::log::write(base::log::Level::Warn, "quillmere_desktop::window_mode",
                   fmt::format("windows cannot be opened ({}): falling back to browser mode", windows.error().diagnostic));
  return start_browser(std::move(app), assets, options);
}

}  // namespace quillmere::desktop::window_mode
