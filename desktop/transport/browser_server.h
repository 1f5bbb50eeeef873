#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "desktop/assets/asset_table.h"
#include "desktop/host/app.h"
#include "desktop/transport/protocol.h"

namespace quillmere::desktop::transport {

// True when the host should serve its pages to a browser instead of opening windows: asked for
// with QUILLMERE_BROWSER_MODE=1, or there is no display to open them on.
bool browser_mode_requested();

struct BrowserServerOptions {
  // Receives "browser_mode_ready url=…" when the main window opens and
  // "browser_mode_window label=… url=…" for the others. Defaults to standard output.
  std::function<void(const std::string&)> announce;
  // The largest command body taken in; a larger one is answered 413 (tests lower it).
  std::size_t max_request_body = kMaxRequestBody;
  // How long a tab whose event stream ended keeps its page (its resources) for the stream to come
  // back; tests shorten it.
  std::chrono::milliseconds page_grace = std::chrono::seconds(10);
};

// The bridge over loopback HTTP: pages and assets by GET, commands by POST /ipc/<command>, one
// server-sent-event stream per page at GET /events. Every command and stream request carries
// its page's window token; requests for any Host but our own address are refused. A request is
// judged by its headers (Host, token, declared length) before any of its body is read.
//
// One window's address may be open in several tabs. Each tab names itself with the id it chose
// when it loaded ("page" on its stream, "X-Quillmere-Page" on its commands) and is served as a
// page of its own (`Window::connect_browser_page`): its stream never ends another tab's, and
// what it opened stays its own while it lives. A tab whose stream ended keeps its page for the
// grace time, so one that reconnects still holds its resources; after that the page is dropped
// and its resources closed.
class BrowserServer {
 public:
  using Options = BrowserServerOptions;

  static std::expected<std::unique_ptr<BrowserServer>, std::string> start(host::AppHandle app,
                                                                          const assets::EmbeddedAssetTable& assets,
                                                                          Options options = {});
  ~BrowserServer();
  BrowserServer(const BrowserServer&) = delete;
  BrowserServer& operator=(const BrowserServer&) = delete;

  int port() const;
  // The address that opens a window's page with its token.
  std::string page_url(const host::Window& window) const;
  void stop();

 private:
  struct Impl;
  explicit BrowserServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmere::desktop::transport
