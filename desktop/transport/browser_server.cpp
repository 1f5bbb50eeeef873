#include "desktop/transport/browser_server.h"

#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/log/log.h"
#include "desktop/transport/protocol.h"
#include "platform/host/clock.h"

// The bridge's connections are accepted inside the HTTP library, which asks for no close-on-exec:
// a program started while a page is connected (an opener, a dialog, an uninstaller) would hold
// the page's channel, could answer its commands in our stead, and would keep its request open
// after we end. Every connection this process accepts is therefore accepted close-on-exec, in
// the one call, so that no start on another thread can come between the accept and the flag.
// This definition takes the place of the C library's for the whole process.
extern "C" __attribute__((visibility("default"))) int accept(int listener, sockaddr* __restrict address,
                                                             socklen_t* __restrict length) {
  return ::accept4(listener, address, length, SOCK_CLOEXEC);
}

namespace quillmere::desktop::transport {

namespace {
constexpr auto kStreamPoll = std::chrono::milliseconds(500);
constexpr auto kKeepAlive = std::chrono::seconds(15);
// How soon a browser opens a broken event stream again.
constexpr auto kReconnectDelay = std::chrono::milliseconds(1000);
// The header that names the calling tab's page on a command.
constexpr const char* kPageHeader = "X-Quillmere-Page";
// Each open page holds one thread for its event stream and each pending command one more, and
// a long scan keeps its command pending for minutes.
constexpr std::size_t kServerThreads = 128;

// The server's workers, started when a request finds none idle, up to `limit`: a run needs a
// handful, and every thread started costs its start and its stack scan at the leak check.
class OnDemandServerPool final : public httplib::TaskQueue {
 public:
  explicit OnDemandServerPool(std::size_t limit) : limit_(limit) {}
  OnDemandServerPool(const OnDemandServerPool&) = delete;
  OnDemandServerPool& operator=(const OnDemandServerPool&) = delete;
  ~OnDemandServerPool() override = default;

  void enqueue(std::function<void()> job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && workers_.size() < limit_ && !shutdown_) {
      workers_.emplace_back([this] { work(); });
    } else {
      ready_.notify_one();
    }
  }

  // Runs the jobs already queued, then ends every worker.
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      shutdown_ = true;
    }
    ready_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
      --idle_;
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

}  // namespace

std::vector<int> accepted_connections(int port) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const auto name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != port) {
      continue;
    }
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening != 0) continue;
    found.push_back(fd);
  }
  return found;
}

namespace {

// A request is judged by its headers before any of its body is read.
enum class Admission { Admit, Refuse };

bool carries_body(const httplib::Request& request) {
  return request.has_header("Transfer-Encoding") ||
         (request.has_header("Content-Length") && request.get_header_value("Content-Length") != "0");
}

// The declared length, or nothing when there is none or it is not a number.
std::optional<std::uint64_t> declared_length(const httplib::Request& request) {
  if (!request.has_header("Content-Length")) return std::nullopt;
  auto text = request.get_header_value("Content-Length");
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Answers without reading (the rest of) the body; the connection closes after the answer.
void refuse(httplib::Response& response, int status) {
  response.status = status;
  response.set_header("Connection", "close");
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
  host::AppHandle app;
  Protocol protocol;
  Options options;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::mutex announce_mutex;
  // The browser's ports of the connections a request has come on: the stop leaves them be, so
  // their answers go out whole.
  std::mutex requested_mutex;
  std::unordered_set<int> requested_ports;

  Impl(host::AppHandle app_in, const assets::EmbeddedAssetTable& assets_in, Options options_in)
      : app(std::move(app_in)), protocol(app, assets_in), options(std::move(options_in)) {}

  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port); }

  std::string page_url(const host::Window& window) const {
    return fmt::format("{}{}#token={}", origin(), window.page(), window.token());
  }

  void announce(const std::string& line) {
    std::lock_guard lock(announce_mutex);
    if (options.announce) {
      options.announce(line);
      return;
    }
    // One write of the whole line: the log writes to the same output from other threads, and a
    // line of its own landing between the address and its end of line would hide the address
    // from whoever waits for it.
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  void on_window(const host::Window& window, host::WindowChange change) {
    if (change != host::WindowChange::Created) return;
    // The log gets the address without its token: the token is a credential.
    base::log::write(base::log::Level::Info, "quillmere_desktop::transport",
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

  // Runs before the server reads a body: a command needs our Host, its page's token and a
  // length within the cap; a body anywhere else is never read.
  Admission admit(const httplib::Request& request, httplib::Response& response) const {
    if (!host_is_ours(request)) {
      refuse(response, 403);
      return Admission::Refuse;
    }
    const bool command = request.path.starts_with("/ipc/");
    if (!command) {
      if (carries_body(request) ||
          (request.method != "GET" && request.method != "HEAD" && request.method != "OPTIONS")) {
        refuse(response, 405);
        return Admission::Refuse;
      }
      return Admission::Admit;
    }
    if (request.method != "POST") {
      refuse(response, 405);
      return Admission::Refuse;
    }
    if (!protocol.authenticate(request.get_header_value("Authorization"))) {
      refuse(response, 401);
      return Admission::Refuse;
    }
    if (request.has_header("Content-Length")) {
      auto length = declared_length(request);
      if (!length) {
        refuse(response, 400);
        return Admission::Refuse;
      }
      if (*length > options.max_request_body) {
        refuse(response, 413);
        return Admission::Refuse;
      }
    }
    // The one reader of a command body is the streaming one below; a multipart body would go
    // to a parser nobody set up.
    if (request.get_header_value("Content-Type").starts_with("multipart/")) {
      refuse(response, 415);
      return Admission::Refuse;
    }
    return Admission::Admit;
  }

  void send(const ProtocolResponse& answer, httplib::Response& response) {
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    if (!answer.body.empty() || !answer.content_type.empty()) response.set_content(answer.body, answer.content_type);
  }

  void serve_asset(const httplib::Request& request, httplib::Response& response) {
    send(protocol.asset(request.target.substr(0, request.target.find_first_of("?#"))), response);
  }

  void serve_invoke(const httplib::Request& request, httplib::Response& response,
                    const httplib::ContentReader& content) {
    auto window = protocol.authenticate(request.get_header_value("Authorization"));
    if (!window) {
      refuse(response, 401);
      return;
    }
    // Only a tab whose stream has made its page may call: answers to a page it does not hold
    // would land in another tab's resources.
    auto page = window->browser_page(request.get_header_value(kPageHeader));
    if (!page) {
      refuse(response, 410);
      return;
    }
    // Read as it streams, so a chunked body is stopped at the cap rather than after it.
    std::string body;
    bool too_large = false;
    bool complete = content([&](const char* data, std::size_t length) {
      if (length > options.max_request_body - body.size()) {
        too_large = true;
        return false;
      }
      body.append(data, length);
      return true;
    });
    if (too_large || !complete) {
      refuse(response, too_large ? 413 : 400);
      return;
    }
    HeaderList headers(request.headers.begin(), request.headers.end());
    auto answer = std::make_shared<std::promise<ProtocolResponse>>();
    auto future = answer->get_future();
    protocol.invoke(page, request.matches[1].str(), headers, std::move(body),
                    [answer](ProtocolResponse r) { answer->set_value(std::move(r)); });
    // The handler thread waits: the page's request stays open until its one answer.
    send(future.get(), response);
  }

  void serve_events(const httplib::Request& request, httplib::Response& response) {
    auto window = request.has_param("token") ? app.window_by_token(request.get_param_value("token")) : nullptr;
    if (!window) {
      response.status = 401;
      return;
    }
    auto connection = window->connect_browser_page(request.get_param_value("page"));
    if (!connection) {
      refuse_page(connection.error(), response);
      return;
    }
    auto webview = connection->page;
    auto generation = connection->generation;
    response.set_header("Cache-Control", "no-store");
    // The keep-alive's interval is measured on the program's clock.
    const platform::host::Clock& clock = app.runtime().clock();
    auto last_write = std::make_shared<platform::host::MonotonicTime>(clock.now());
    response.set_chunked_content_provider(
        "text/event-stream",
        [this, &clock, webview, generation, last_write, first = true](std::size_t, httplib::DataSink& sink) mutable {
          if (first) {
            first = false;
            // A stream that broke comes back within the second, well inside the page's grace.
            std::string hello = fmt::format("retry: {}\n: connected\n\n", kReconnectDelay.count());
            return sink.write(hello.data(), hello.size());
          }
          if (stopping || !webview->is_live(generation)) return false;
          if (auto message = webview->pop(generation, kStreamPoll)) {
            auto frame = fmt::format("data: {}\n\n", *message);
            *last_write = clock.now();
            return sink.write(frame.data(), frame.size());
          }
          if (clock.now() - *last_write >= kKeepAlive) {
            // Writing is how a closed browser tab is noticed.
            std::string ping = ": keep-alive\n\n";
            *last_write = clock.now();
            return sink.write(ping.data(), ping.size());
          }
          return sink.is_writable();
        },
        [this, window, id = request.get_param_value("page"), webview, generation](bool) {
          webview->disconnect(generation);
          // The page is dropped only if its tab has not come back by then.
          std::weak_ptr<host::Window> held = window;
          auto drop = [held, id, generation] {
            if (auto alive = held.lock()) alive->drop_browser_page(id, generation);
          };
          if (options.when_grace_ends) {
            options.when_grace_ends(std::move(drop));
          } else {
            (void)app.runtime().after(options.page_grace, std::move(drop));
          }
        });
  }

  static void refuse_page(host::PageRefusal refusal, httplib::Response& response) {
    switch (refusal) {
      case host::PageRefusal::malformed:
        response.status = 400;
        response.set_content("the page did not name itself", "text/plain");
        return;
      case host::PageRefusal::tooMany:
        response.status = 429;
        response.set_content(
            fmt::format("this window is already open in {} browser tabs; close one and reload this tab",
                        host::Window::kMaxBrowserPages),
            "text/plain");
        return;
      case host::PageRefusal::closed:
        response.status = 410;
        return;
    }
  }
};

BrowserServer::BrowserServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

BrowserServer::~BrowserServer() { stop(); }

std::expected<std::unique_ptr<BrowserServer>, std::string> BrowserServer::start(
    host::AppHandle app, const assets::EmbeddedAssetTable& assets, Options options) {
  auto impl = std::make_shared<Impl>(std::move(app), assets, std::move(options));
  auto* self = impl.get();
  auto& server = impl->server;
  server.new_task_queue = [] { return new OnDemandServerPool(kServerThreads); };
  server.set_payload_max_length(impl->options.max_request_body);
  // One request per connection: after a refusal the rest of an unread body is never taken for a
  // next request, and the connection closes as soon as the answer is out.
  server.set_keep_alive_max_count(1);
  // A connection a browser opened ahead and left idle does not hold the server's stop for this
  // long: its reading is ended there.
  server.set_keep_alive_timeout(impl->options.request_patience.count());
  server.set_read_timeout(impl->options.request_patience);
  server.set_write_timeout(impl->options.request_patience);
  server.set_pre_routing_handler([self](const httplib::Request& request, httplib::Response& response) {
    // Answers go out as they are. The HTTP library would otherwise compress every text answer
    // afresh, at its slowest setting, for each browser that accepts compression: most of a page
    // load's time, for nothing on the loopback. It decides by the request's header alone, so the
    // header goes; the request is the server's own object, handed to us as const. (A body given
    // by a content provider would not be compressed either, but one in flight when the server
    // stops is dropped, and the answer to "exit" or "restart" is written just then.)
    const_cast<httplib::Request&>(request).headers.erase("Accept-Encoding");
    {
      std::lock_guard lock(self->requested_mutex);
      self->requested_ports.insert(request.remote_port);
    }
    return self->admit(request, response) == Admission::Admit ? httplib::Server::HandlerResponse::Unhandled
                                                              : httplib::Server::HandlerResponse::Handled;
  });
  server.Post(R"(/ipc/(.+))",
              [self](const httplib::Request& request, httplib::Response& response,
                     const httplib::ContentReader& content) { self->serve_invoke(request, response, content); });
  server.Get("/events", [self](const httplib::Request& request, httplib::Response& response) {
    self->serve_events(request, response);
  });
  server.Get(R"(/.*)", [self](const httplib::Request& request, httplib::Response& response) {
    self->serve_asset(request, response);
  });
  impl->port = server.bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) return std::unexpected("could not listen on a loopback port");
  auto listen_returned = std::make_shared<std::atomic<bool>>(false);
  impl->thread = std::thread([self, listen_returned] {
    self->server.listen_after_bind();
    listen_returned->store(true);
  });
  // A stop() that comes before the listening loop has started would be lost and the join would
  // never return, so the server counts as started only once it listens.
  while (!self->server.is_running() && !listen_returned->load()) {
    self->app.runtime().clock().pause(std::chrono::milliseconds(1));
  }
  if (!self->server.is_running()) {
    impl->thread.join();
    return std::unexpected("could not listen on a loopback port");
  }
  std::weak_ptr<Impl> weak = impl;
  self->app.add_window_observer([weak](const host::Window& window, host::WindowChange change) {
    if (auto alive = weak.lock(); alive && !alive->stopping) alive->on_window(window, change);
  });
  // Windows opened before the server started still need their address announced.
  for (const auto& window : self->app.windows()) self->on_window(*window, host::WindowChange::Created);
  return std::unique_ptr<BrowserServer>(new BrowserServer(std::move(impl)));
}

int BrowserServer::port() const { return impl_->port; }

std::string BrowserServer::page_url(const host::Window& window) const { return impl_->page_url(window); }

void BrowserServer::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  impl_->server.stop();
  // The server's workers waiting for a request that will never come stop at once instead of after
  // the request patience; a connection a request came on is left to finish its answer.
  {
    std::lock_guard lock(impl_->requested_mutex);
    for (int fd : accepted_connections(impl_->port)) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
      if (impl_->requested_ports.contains(ntohs(peer.sin_port))) continue;
      (void)::shutdown(fd, SHUT_RD);
    }
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace quillmere::desktop::transport
