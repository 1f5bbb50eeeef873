#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/assets/asset_table.h"
#include "desktop/host/app.h"
#include "desktop/transport/browser_server.h"
#include "platform/error/platform_error.h"

namespace quillmere::desktop::window_mode {

struct WindowModule;

// A monitor and the part of it that windows may use (without panels and docks), in desktop
// coordinates, physical pixels.
struct Monitor {
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t work_x = 0;
  std::int32_t work_y = 0;
  std::uint32_t work_width = 0;
  std::uint32_t work_height = 0;
  double scale_factor = 1.0;
  bool primary = false;
};

// Managed state in window mode: the monitors as they are now.
class MonitorList {
 public:
  virtual ~MonitorList() = default;
  virtual std::vector<Monitor> monitors() const = 0;
};

// The monitors in window mode; none in browser mode or before the host started.
std::vector<Monitor> current_monitors(const host::AppHandle& app);
// The same without an application at hand (from the toolkit's display when it is open; none
// while the window module is not loaded).
std::vector<Monitor> monitors_now();

// Where the pointer is, in physical screen pixels, and whether its primary button is held down.
struct PointerState {
  double x = 0;
  double y = 0;
  bool primary_down = false;
};
// None without a display. On the main loop's thread only.
std::optional<PointerState> pointer_now();

// Whatever shows the application's pages: real windows, or the loopback server for a browser.
class PageHost {
 public:
  enum class Mode { Window, Browser };
  virtual ~PageHost() = default;
  virtual Mode mode() const = 0;
  // Ends serving; the windows close. Call after `App::run` returned.
  virtual void stop() = 0;
};

struct PageHostOptions {
  // Browser mode's announcement lines (default: standard output).
  transport::BrowserServer::Options browser;
  // Never open windows, whatever the display says.
  bool force_browser = false;
  // Where the window toolkit comes from when windows are to be opened: by default the program's
  // own module (see window_module.h), loaded only then.
  std::function<std::expected<const WindowModule*, platform::error::PlatformError>()> window_module;
};

// Picks and starts the host for a built application, before `App::run`, on the thread that
// will call it: windows (the toolkit's loop becomes the application's event loop) when a display
// is there and QUILLMERE_BROWSER_MODE is not 1, otherwise the browser server. When windows
// cannot be opened the browser server is started instead and one log line says why. Windows
// created before this call get their real window now; later ones as they are created.
std::expected<std::unique_ptr<PageHost>, std::string> start_page_host(host::AppHandle app,
                                                                      const assets::EmbeddedAssetTable& assets,
                                                                      PageHostOptions options = {});

// True when this program can open windows at all: its window module loads (which this loads).
bool window_mode_available();

// The version of the web engine windows show their pages in ("major.minor.micro"), as the loaded
// library reports it; when the pages go to a browser the engine is not loaded and this says so.
std::expected<std::string, platform::error::PlatformError> web_engine_version();

}  // namespace quillmere::desktop::window_mode
