#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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
  // Where the end of a tab's grace is handed when given, instead of running `page_grace` later on
  // the host's timers: a test ends the grace when it chooses rather than waiting for it. What it is
  // handed must run on the host's loop, as a timer's would.
  std::function<void(std::function<void()>)> when_grace_ends{};
  // How long a connection may wait for its request, a read for the rest of it and a write for the
  // browser to take it. The HTTP library's own five seconds are too short on a busy machine: a
  // browser that opened a connection and wrote its request later found it closed without an
  // answer, and a page whose script was lost that way never started.
  std::chrono::seconds request_patience = std::chrono::seconds(30);
};

// The connections this process accepted on `port` and still holds, found by their own address,
// so nothing else the process holds is counted.
std::vector<int> accepted_connections(int port);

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
