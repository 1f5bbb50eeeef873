#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "desktop/app/app.h"
#include "desktop/assets/asset_table.h"

namespace quillmere::desktop::transport {

// True when the host should serve its pages to a browser instead of opening windows: asked for
// with QUILLMERE_BROWSER_MODE=1, or there is no display to open them on.
bool browser_mode_requested();

// The bridge over loopback HTTP: pages and assets by GET, commands by POST /ipc/<command>, one
// server-sent-event stream per page at GET /events. Every command and stream request carries
// its page's window token; requests for any Host but our own address are refused.
class BrowserServer {
 public:
  struct Options {
    // Receives "browser_mode_ready url=…" when the main window opens and
    // "browser_mode_window label=… url=…" for the others. Defaults to standard output.
    std::function<void(const std::string&)> announce;
  };

  static std::expected<std::unique_ptr<BrowserServer>, std::string> start(app::AppHandle app,
                                                                          const assets::EmbeddedAssetTable& assets,
                                                                          Options options = {});
  ~BrowserServer();
  BrowserServer(const BrowserServer&) = delete;
  BrowserServer& operator=(const BrowserServer&) = delete;

  int port() const;
  std::string origin() const;
  // The address that opens a window's page with its token.
  std::string page_url(const app::Window& window) const;
  void stop();

 private:
  struct Impl;
  explicit BrowserServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmere::desktop::transport
