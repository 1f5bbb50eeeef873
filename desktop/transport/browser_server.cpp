#include "desktop/transport/browser_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/assets/assets.h"
#include "desktop/log_sink.h"

namespace quillmere::desktop::transport {

namespace {
constexpr auto kStreamPoll = std::chrono::milliseconds(500);
constexpr auto kKeepAlive = std::chrono::seconds(15);
// Each open page holds one thread for its event stream and each pending command one more, and
// a long scan keeps its command pending for minutes.
constexpr std::size_t kServerThreads = 128;
// Bodies are read before the token is checked; this bounds what an unauthenticated caller can
// make the host hold.
constexpr std::size_t kMaxBody = 256u << 20;

std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
}  // namespace

bool browser_mode_requested() {
  if (const char* forced = std::getenv("QUILLMERE_BROWSER_MODE"); forced != nullptr && std::string(forced) == "1") {
    return true;
  }
  auto empty = [](const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || value[0] == '\0';
  };
  return empty("DISPLAY") && empty("WAYLAND_DISPLAY");
}

struct BrowserServer::Impl {
  app::AppHandle app;
  const assets::EmbeddedAssetTable& assets;
  Options options;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::mutex announce_mutex;

  Impl(app::AppHandle app_in, const assets::EmbeddedAssetTable& assets_in, Options options_in)
      : app(std::move(app_in)), assets(assets_in), options(std::move(options_in)) {}

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port); }

  std::string page_url(const app::Window& window) const {
    return fmt::format("{}{}#token={}", origin(), window.page(), window.token());
  }

  void announce(const std::string& line) {
    std::lock_guard lock(announce_mutex);
    if (options.announce) {
      options.announce(line);
    } else {
      std::cout << line << std::endl;
    }
  }

  void on_window(const app::Window& window, app::WindowChange change) {
    if (change != app::WindowChange::Created) return;
    // The log gets the address without its token: the token is a credential.
    log_line(LogLevel::Info, "quillmere_desktop::transport",
             fmt::format("browser_mode_page label={} url={}{}", window.label(), origin(), window.page()));
    if (window.label() == "main") {
      announce(fmt::format("browser_mode_ready url={}", page_url(window)));
    } else {
      announce(fmt::format("browser_mode_window label={} url={}", window.label(), page_url(window)));
    }
  }

  bool host_is_ours(const httplib::Request& request) const {
    return request.get_header_value("Host") == fmt::format("127.0.0.1:{}", port);
  }

  std::shared_ptr<app::Window> bearer(const httplib::Request& request) const {
    auto header = request.get_header_value("Authorization");
    constexpr std::string_view kScheme = "Bearer ";
    if (!std::string_view(header).starts_with(kScheme)) return nullptr;
    return app.window_by_token(std::string_view(header).substr(kScheme.size()));
  }

  void serve_asset(const httplib::Request& request, httplib::Response& response) {
    auto path = request.target.substr(0, request.target.find_first_of("?#"));
    const auto& policy = app.context().configuration.security.content_security_policy;
    auto served = assets::serve_asset(
        assets, path, policy, assets::random_nonce, [](std::string_view level, std::string_view message) {
          log_line(level == "error" ? LogLevel::Error : LogLevel::Debug, "quillmere_desktop::assets", message);
        });
    if (!served) {
      response.status = 404;
      return;
    }
    response.status = 200;
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    if (served->content_security_policy) {
      response.set_header("Content-Security-Policy", *served->content_security_policy);
      response.set_header("Cache-Control", "no-store");
    }
    response.set_content(std::string(served->body.begin(), served->body.end()), served->content_type);
  }

  void serve_invoke(const httplib::Request& request, httplib::Response& response) {
    auto window = bearer(request);
    if (!window) {
      response.status = 401;
      return;
    }
    auto command = request.matches[1].str();
    bridge::Headers headers;
    for (const auto& [name, value] : request.headers) {
      auto key = lower(name);
      // The token authenticated this request; the command has no business seeing it.
      if (key == "authorization") continue;
      headers[key] = value;
    }
    auto promise = std::make_shared<std::promise<bridge::InvokeResponse>>();
    auto future = promise->get_future();
    auto sink = [promise](bridge::InvokeResponse answer) { promise->set_value(std::move(answer)); };
    auto content_type = request.get_header_value("Content-Type");
    std::optional<bridge::InvokeCall> call;
    if (content_type.starts_with("application/json")) {
      auto args = request.body.empty() ? nlohmann::json::object() : nlohmann::json::parse(request.body, nullptr, false);
      if (args.is_discarded()) {
        response.status = 400;
        response.set_content(nlohmann::json("the command arguments are not valid JSON").dump(), "application/json");
        return;
      }
      call.emplace(command, args, std::move(headers), window->webview(), bridge::Origin::Local, sink);
    } else {
      std::vector<std::uint8_t> body(request.body.begin(), request.body.end());
      call.emplace(command, std::move(body), std::move(headers), window->webview(), bridge::Origin::Local, sink);
    }
    app.dispatch(std::move(*call));
    call.reset();
    auto answer = future.get();
    response.status = answer.ok ? 200 : 400;
    response.set_header("Cache-Control", "no-store");
    response.set_content(answer.json, "application/json");
  }

  void serve_events(const httplib::Request& request, httplib::Response& response) {
    auto window = request.has_param("token") ? app.window_by_token(request.get_param_value("token")) : nullptr;
    if (!window) {
      response.status = 401;
      return;
    }
    auto webview = window->webview();
    auto generation = webview->connect();
    if (generation == 0) {
      response.status = 410;
      return;
    }
    response.set_header("Cache-Control", "no-store");
    auto last_write = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, webview, generation, last_write, first = true](std::size_t, httplib::DataSink& sink) mutable {
          if (first) {
            first = false;
            std::string hello = ": connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          if (stopping || !webview->is_live(generation)) return false;
          if (auto message = webview->pop(generation, kStreamPoll)) {
            auto frame = fmt::format("data: {}\n\n", *message);
            *last_write = std::chrono::steady_clock::now();
            return sink.write(frame.data(), frame.size());
          }
          if (std::chrono::steady_clock::now() - *last_write >= kKeepAlive) {
            // Writing is how a closed browser tab is noticed.
            std::string ping = ": keep-alive\n\n";
            *last_write = std::chrono::steady_clock::now();
            return sink.write(ping.data(), ping.size());
          }
          return sink.is_writable();
        },
        [webview, generation](bool) { webview->disconnect(generation); });
  }
};

BrowserServer::BrowserServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserServer::~BrowserServer() { stop(); }

std::expected<std::unique_ptr<BrowserServer>, std::string> BrowserServer::start(
    app::AppHandle app, const assets::EmbeddedAssetTable& assets, Options options) {
  auto impl = std::make_shared<Impl>(std::move(app), assets, std::move(options));
  auto* self = impl.get();
  auto& server = impl->server;
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server.set_payload_max_length(kMaxBody);
  server.set_pre_routing_handler([self](const httplib::Request& request, httplib::Response& response) {
    if (!self->host_is_ours(request)) {
      response.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.Post(R"(/ipc/(.+))", [self](const httplib::Request& request, httplib::Response& response) {
    self->serve_invoke(request, response);
  });
  server.Get("/events", [self](const httplib::Request& request, httplib::Response& response) {
    self->serve_events(request, response);
  });
  server.Get(R"(/.*)", [self](const httplib::Request& request, httplib::Response& response) {
    self->serve_asset(request, response);
  });
  impl->port = server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return std::unexpected("could not listen on a loopback port");
  impl->thread = std::thread([self] { self->server.listen_after_bind(); });
  // A stop that comes before the listening loop runs would be lost, and the join would wait
  // forever; so the server is up before anyone can stop it.
  for (int i = 0; i < 5000 && !self->server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!self->server.is_running()) {
    self->server.stop();
    impl->thread.join();
    return std::unexpected("the loopback server did not start");
  }
  std::weak_ptr<Impl> weak = impl;
  self->app.add_window_observer([weak](const app::Window& window, app::WindowChange change) {
    if (auto alive = weak.lock(); alive && !alive->stopping) alive->on_window(window, change);
  });
  // Windows opened before the server started still need their address announced.
  for (const auto& window : self->app.windows()) self->on_window(*window, app::WindowChange::Created);
  return std::unique_ptr<BrowserServer>(new BrowserServer(std::move(impl)));
}

int BrowserServer::port() const { return impl_->port; }

std::string BrowserServer::origin() const { return impl_->origin(); }

std::string BrowserServer::page_url(const app::Window& window) const { return impl_->page_url(window); }

void BrowserServer::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace quillmere::desktop::transport
