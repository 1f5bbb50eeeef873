#include "desktop/transport/browser_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "desktop/plugins/store.h"
#include "desktop/testdata/browser_tab.h"
#include "desktop/testdata/fixture_assets.h"
#include "desktop/testdata/fixture_context.h"
#include "desktop/testdata/test_app.h"
#include "test_support/log_capture.h"
#include "test_support/waiting.h"

namespace quillmere::desktop::transport {
namespace {

using namespace std::chrono_literals;

// One connection for requests no well-behaved client sends: headers without their body,
// chunked bodies that never end.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // False when nothing listens on the port.
  bool connected() const { return fd_ >= 0; }

  // False once the server has stopped taking bytes.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      auto sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // What the server sends until it closes the connection; `closed` tells whether it did before
  // it stayed silent for the run's patience.
  std::string read_to_close(bool& closed) {
    std::string reply;
    closed = false;
    const auto silence = test_support::patience_in<std::chrono::milliseconds>();
    for (;;) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(silence.count())) <= 0) return reply;
      char buffer[4096];
      auto got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        closed = true;
        return reply;
      }
      reply.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
  int fd_ = -1;
};

int status_of(const std::string& reply) {
  return reply.starts_with("HTTP/1.1 ") && reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Commands answered only once this many are pending at once.
constexpr std::size_t kHeldCommands = 12;

// The ids two tabs chose for themselves.
const std::string kTabA(32, 'a');
const std::string kTabB(32, 'b');


// The real server and a running application loop on a thread of its own.
class BrowserServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-browser-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    auto built = host::AppBuilder(testing::fixture_clock())
                     .paths({root_ / "data", root_ / "config", root_ / "cache", root_ / "data" / "logs",
                             root_ / "runtime"})
                     .plugin(std::make_shared<plugins::StorePlugin>())
                     .invoke_handler([this](const host::AppHandle& app, bridge::InvokeCall call) {
                       if (call.command() == "hold") {
                         std::lock_guard lock(held_mutex_);
                         held_.push_back(std::move(call));
                         if (held_.size() == kHeldCommands) {
                           for (auto& held : held_) held.resolve(nlohmann::json(kHeldCommands));
                           held_.clear();
                         }
                         return true;
                       }
                       if (call.command() == "await") {
                         std::lock_guard lock(held_mutex_);
                         awaiting_.emplace(std::move(call));
                         awaiting_changed_.notify_all();
                         return true;
                       }
                       if (call.command() == "raw") {
                         return call.resolve(nlohmann::json{{"size", call.body().size()},
                                                            {"name", call.header("X-Quillmere-File-Name").value_or("")},
                                                            {"auth", call.header("authorization").has_value()}}),
                                true;
                       }
                       if (call.command() == "ping") {
                         (void)app.emit("pong", call.args());
                         return call.resolve(nlohmann::json("pong")), true;
                       }
                       return false;
                     })
                     .build(testing::fixture_context(assets::fixture_asset_table()));
    app_.emplace(std::move(*built));
    handle_.emplace(app_->handle());
    BrowserServer::Options options{[this](const std::string& line) { announced_.push_back(line); }};
    // A tab's grace ends when the test says so, not after a time a busy machine may outlast.
    options.when_grace_ends = [this](std::function<void()> drop) {
      std::lock_guard lock(graces_mutex_);
      graces_.push_back(std::move(drop));
    };
    auto server = BrowserServer::start(*handle_, assets::fixture_asset_table(), options);
    ASSERT_TRUE(server);
    server_ = std::move(*server);
    main_ = *handle_->create_window(testing::window_definition("main"));
    panel_ = *handle_->create_window(testing::window_definition("tray-panel", "tray-panel.html"));
    loop_ = std::thread([this] { app_->run(); });
    client_.emplace("127.0.0.1", server_->port());
    // Each window is open in one tab, whose page the commands below are sent from.
    main_tab_.emplace(server_->port(), main_->token(), std::string(32, '1'));
    panel_tab_.emplace(server_->port(), panel_->token(), std::string(32, '2'));
    ASSERT_TRUE(main_tab_->connected());
    ASSERT_TRUE(panel_tab_->connected());
  }
  void TearDown() override {
    handle_->exit(0);
    loop_.join();
    server_->stop();
    main_tab_.reset();
    panel_tab_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Waits until a tab's stream has ended, then ends the grace of every tab whose stream ended, on
  // the host's loop as the grace's timer would, and waits until that has run.
  bool end_graces() {
    std::vector<std::function<void()>> ended;
    const bool any = test_support::wait_until([&] {
      std::lock_guard lock(graces_mutex_);
      ended.swap(graces_);
      return !ended.empty();
    });
    if (!any) return false;
    auto ran = std::make_shared<std::atomic<bool>>(false);
    (void)handle_->runtime().after(0ms, [ended = std::move(ended), ran] {
      for (const auto& drop : ended) drop();
      ran->store(true);
    });
    return test_support::wait_until([&] { return ran->load(); });
  }

  // Whether the main window drops the page of the tab `page` (which went away) once its grace ends.
  bool dropped(const std::string& page) {
    return end_graces() && main_->browser_page(page) == nullptr;
  }

  // The page header of the tab the window with `token` is open in.
  std::string page_of(const std::string& token) const {
    return token == panel_->token() ? panel_tab_->page() : main_tab_->page();
  }

  httplib::Result post(const std::string& command, const std::string& token, const std::string& body = "{}",
                       const char* type = "application/json", httplib::Headers headers = {}) {
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    if (!headers.contains("X-Quillmere-Page")) headers.emplace("X-Quillmere-Page", page_of(token));
    std::string path = "/ipc/";
    for (char c : command) path += c == ':' ? "%3A" : c == '|' ? "%7C" : std::string(1, c);
    return client_->Post(path.c_str(), headers, body, type);
  }

  std::filesystem::path root_;
  std::optional<host::App> app_;
  std::optional<host::AppHandle> handle_;
  std::unique_ptr<BrowserServer> server_;
  std::shared_ptr<host::Window> main_, panel_;
  std::vector<std::string> announced_;
  std::thread loop_;
  std::optional<httplib::Client> client_;
  std::optional<testing::BrowserTab> main_tab_, panel_tab_;
  std::mutex held_mutex_;
  std::condition_variable awaiting_changed_;
  std::optional<bridge::InvokeCall> awaiting_;
  std::vector<bridge::InvokeCall> held_;
  std::mutex graces_mutex_;
  std::vector<std::function<void()>> graces_;
};

TEST_F(BrowserServerTest, AnnouncesEachPageWithItsToken) {
  ASSERT_EQ(announced_.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      announced_[0], std::regex(R"(browser_mode_ready url=http://127\.0\.0\.1:\d+/index\.html#token=[0-9a-f]{64})")))
      << announced_[0];
  EXPECT_EQ(announced_[0], "browser_mode_ready url=" + server_->page_url(*main_));
  EXPECT_EQ(announced_[1], "browser_mode_window label=tray-panel url=" + server_->page_url(*panel_));
}

TEST(BrowserServerLog, NamesThePageButNeverItsToken) {
  test_support::LogCapture log;
  testing::TestApp app;
  auto server = BrowserServer::start(app.handle(), assets::fixture_asset_table(), {[](const std::string&) {}});
  ASSERT_TRUE(server);
  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) {
    EXPECT_TRUE(line.starts_with("browser_mode_page label=")) << line;
    for (const auto& window : app.handle().windows()) EXPECT_EQ(line.find(window->token()), std::string::npos);
  }
}

TEST_F(BrowserServerTest, RefusesRequestsWithoutAValidToken) {
  EXPECT_EQ(post("ping", "")->status, 401);
  EXPECT_EQ(post("ping", std::string(64, '0'))->status, 401);
  EXPECT_EQ(client_->Post("/ipc/ping", {{"Authorization", main_->token()}}, "{}", "application/json")->status, 401);
  EXPECT_EQ(client_->Get("/events")->status, 401);
  EXPECT_EQ(client_->Get("/events?token=abc")->status, 401);
  auto ok = post("ping", main_->token());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"("pong")");
}

TEST_F(BrowserServerTest, RefusesForeignHostsAndSendsNoCorsHeaders) {
  for (const auto* host : {"evil.example", "localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    httplib::Headers headers{{"Host", std::string(host) + (std::string(host) == "127.0.0.1" ? ":1" : "")}};
    EXPECT_EQ(client_->Get("/index.html", headers)->status, 403);
    EXPECT_EQ(post("ping", main_->token(), "{}", "application/json", headers)->status, 403);
  }
  auto page = client_->Get("/index.html", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(page->status, 200);
  EXPECT_FALSE(page->has_header("Access-Control-Allow-Origin"));
  EXPECT_TRUE(page->has_header("Content-Security-Policy"));
  auto preflight = client_->Options("/ipc/ping", {{"Origin", "http://evil.example"},
                                                  {"Access-Control-Request-Method", "POST"},
                                                  {"Access-Control-Request-Headers", "authorization"}});
  EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Headers"));
}

TEST_F(BrowserServerTest, TheTokenNamesTheWindowThatThePermissionTableJudges) {
  auto refused = post("plugin:window|show", panel_->token());
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, R"("Command plugin:window|show not allowed by ACL")");
  EXPECT_EQ(post("plugin:window|show", main_->token())->status, 200);
  EXPECT_EQ(post("plugin:app|version", panel_->token())->body, R"("1.1.4")");
}

TEST_F(BrowserServerTest, RawBodiesCarryTheirHeadersButNeverTheToken) {
  auto answer = post("raw", main_->token(), std::string(1000, 'x'), "application/octet-stream",
                     {{"x-quillmere-file-name", "cmVwb3J0LnR4dA"}});
  ASSERT_EQ(answer->status, 200);
  EXPECT_EQ(nlohmann::json::parse(answer->body),
            (nlohmann::json{{"size", 1000}, {"name", "cmVwb3J0LnR4dA"}, {"auth", false}}));
  EXPECT_EQ(post("ping", main_->token(), "{not json")->status, 400);
}

TEST_F(BrowserServerTest, EventStreamDeliversToTheListeningPage) {
  ASSERT_EQ(post("plugin:event|listen", main_->token(), R"({"event":"pong"})")->status, 200);
  ASSERT_EQ(post("ping", panel_->token(), R"({"n":1})")->status, 200);
  auto events = main_tab_->events("pong");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (nlohmann::json{{"kind", "event"}, {"event", "pong"}, {"payload", {{"n", 1}}}}));
  EXPECT_TRUE(panel_tab_->events("pong", 0ms).empty());
}

// The main window's address open in two more tabs: each tab's stream, listeners and resources are
// its own, neither ends the other's stream, and a tab that goes away takes only its own page.
// A program this process starts must never receive a page's connection, whichever thread starts
// it while the connection is open: each connection is close-on-exec from the moment it is accepted.
TEST_F(BrowserServerTest, AcceptedConnectionsCloseWhenAProgramIsStarted) {
  std::vector<int> accepted;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != server_->port()) {
      continue;
    }
    // The listening socket has no peer; a connection's server side has the server's port as its own.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) continue;
    accepted.push_back(fd);
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "connection " << fd << " would pass to a started program";
  }
  EXPECT_GE(accepted.size(), 2u) << "the event streams of both tabs";
}

TEST_F(BrowserServerTest, TwoTabsOfOneWindowWorkSideBySide) {
  testing::BrowserTab first(server_->port(), main_->token(), kTabA);
  testing::BrowserTab second(server_->port(), main_->token(), kTabB);
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(second.connected());
  auto from = [&](const testing::BrowserTab& tab, const std::string& command, const nlohmann::json& args) {
    auto answer = post(command, main_->token(), args.dump(), "application/json", {{"X-Quillmere-Page", tab.page()}});
    return std::make_pair(answer ? answer->status : 0, answer ? answer->body : std::string());
  };
  for (const auto* tab : {&first, &second}) {
    ASSERT_EQ(from(*tab, "plugin:event|listen", {{"event", "pong"}}).first, 200);
    ASSERT_EQ(from(*tab, "plugin:store|load", {{"path", "settings.json"}}), std::make_pair(200, std::string("1")));
  }
  // Several of the server's stream polls (half a second each) later, both streams are still the
  // ones first opened.
  test_support::leave_time_for_what_must_not_happen(2s);
  EXPECT_FALSE(first.ended());
  EXPECT_FALSE(second.ended());
  ASSERT_EQ(post("ping", panel_->token(), R"({"n":1})")->status, 200);
  EXPECT_EQ(first.events("pong").size(), 1u);
  EXPECT_EQ(second.events("pong").size(), 1u);
  EXPECT_TRUE(main_tab_->events("pong", 0ms).empty()) << "a tab that does not listen hears nothing";

  second.close();
  ASSERT_TRUE(dropped(kTabB)) << "the tab that went away keeps its page past the grace";
  EXPECT_EQ(from(second, "plugin:store|get", {{"rid", 1}, {"key", "theme"}}).first, 410);

  // The tab left open still holds its store and saves through it.
  EXPECT_EQ(from(first, "plugin:store|set", {{"rid", 1}, {"key", "theme"}, {"value", "dark"}}).first, 200);
  EXPECT_EQ(from(first, "plugin:store|save", {{"rid", 1}}).first, 200);
  std::ifstream saved(root_ / "config" / "settings.json");
  EXPECT_EQ(nlohmann::json::parse(saved), (nlohmann::json{{"theme", "dark"}}));
  EXPECT_FALSE(first.ended());
}

// A tab whose stream broke and came back within the grace still holds what it opened; one that
// stayed away longer comes back as a new page. A stream or a command that names no page of the
// window is refused.
TEST_F(BrowserServerTest, ATabThatReconnectsKeepsItsResourcesWithinTheGrace) {
  auto from = [&](const std::string& page, const std::string& command, const nlohmann::json& args) {
    auto answer = post(command, main_->token(), args.dump(), "application/json", {{"X-Quillmere-Page", page}});
    return answer ? answer->status : 0;
  };
  auto tab = std::make_unique<testing::BrowserTab>(server_->port(), main_->token(), kTabA);
  ASSERT_TRUE(tab->connected());
  ASSERT_EQ(from(kTabA, "plugin:store|load", {{"path", "settings.json"}}), 200);
  tab->close();
  tab = std::make_unique<testing::BrowserTab>(server_->port(), main_->token(), kTabA);
  ASSERT_TRUE(tab->connected());
  // The page outlives the grace that the first stream's end started.
  ASSERT_TRUE(end_graces());
  EXPECT_NE(main_->browser_page(kTabA), nullptr);
  EXPECT_EQ(from(kTabA, "plugin:store|get", {{"rid", 1}, {"key", "theme"}}), 200);

  tab->close();
  ASSERT_TRUE(dropped(kTabA));
  tab = std::make_unique<testing::BrowserTab>(server_->port(), main_->token(), kTabA);
  ASSERT_TRUE(tab->connected());
  EXPECT_EQ(from(kTabA, "plugin:store|get", {{"rid", 1}, {"key", "theme"}}), 400);

  EXPECT_EQ(from(kTabB, "ping", {}), 410) << "a tab without a stream";
  EXPECT_EQ(from("", "ping", {}), 410) << "no page named";
  for (const auto* page : {"", "&page=", "&page=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "&page=abc"}) {
    EXPECT_EQ(client_->Get("/events?token=" + main_->token() + page)->status, 400) << page;
  }
}

// A command waiting for its answer holds a server thread: commands pending at once are all
// taken, however few threads the server had started before.
TEST_F(BrowserServerTest, CommandsPendingAtOnceAreAllTaken) {
  std::vector<std::future<int>> answers;
  for (std::size_t i = 0; i < kHeldCommands; ++i) {
    answers.push_back(std::async(std::launch::async, [this] {
      httplib::Client client("127.0.0.1", server_->port());
      client.set_read_timeout(test_support::patience_in<std::chrono::seconds>());
      auto answer = client.Post("/ipc/hold",
                                {{"Authorization", "Bearer " + main_->token()}, {"X-Quillmere-Page", page_of(main_->token())}},
                                "{}", "application/json");
      return answer && answer->body == std::to_string(kHeldCommands) ? answer->status : 0;
    }));
  }
  for (auto& answer : answers) EXPECT_EQ(answer.get(), 200);
}

// A stop lets the answers in flight finish: the answer to "restart" or "exit" is written while
// the program is already stopping its server.
TEST_F(BrowserServerTest, AnAnswerInFlightWhenTheServerStopsArrivesWhole) {
  auto answer = std::async(std::launch::async, [this] {
    httplib::Client client("127.0.0.1", server_->port());
    client.set_read_timeout(test_support::patience_in<std::chrono::seconds>());
    return client.Post("/ipc/await",
                       {{"Authorization", "Bearer " + main_->token()}, {"X-Quillmere-Page", page_of(main_->token())}},
                       "{}", "application/json");
  });
  {
    std::unique_lock lock(held_mutex_);
    ASSERT_TRUE(awaiting_changed_.wait_for(lock, test_support::patience(), [&] { return awaiting_.has_value(); }));
  }
  const int port = server_->port();
  std::thread stopping([this] { server_->stop(); });
  // The answer is given once the stop has closed the listening socket and waits for the request's worker.
  EXPECT_TRUE(test_support::wait_until([port] { return !RawConnection(port).connected(); }, test_support::patience(),
                                       5ms));
  const std::string text(5000, 'a');
  {
    std::lock_guard lock(held_mutex_);
    awaiting_->resolve(nlohmann::json(text));
  }
  stopping.join();
  auto result = answer.get();
  ASSERT_TRUE(result) << httplib::to_string(result.error());
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->body, nlohmann::json(text).dump());
}

// Arguments are parsed with the nesting bounded, so a deep body is refused before anything
// copies or writes it out recursively, and the server goes on answering.
TEST_F(BrowserServerTest, ArgumentsNestedTooDeepAreRefusedAndTheServerGoesOn) {
  struct Case {
    std::string command;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"ping", nested_arrays(127), 200},
      {"ping", nested_arrays(128), 400},
      // An empty body is no JSON text either: it is not taken for an empty object.
      {"ping", "", 400},
      {"ping", " ", 400},
      {"ping", nested_arrays(150'000), 400},
      {"plugin:event|emit", R"({"event":"pong","payload":)" + nested_arrays(150'000) + "}", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + std::to_string(c.body.size()));
    auto answer = post(c.command, main_->token(), c.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    if (c.status == 400) {
      EXPECT_EQ(answer->body, R"("the command arguments are not valid JSON")");
    }
  }
  EXPECT_EQ(post("ping", main_->token())->status, 200);
}

// Host, token and declared length are judged from the headers alone: the reply comes while the
// body is still unsent, and the connection is closed so its body is never read as a request.
TEST_F(BrowserServerTest, RequestsAreJudgedByTheirHeadersBeforeAnyBodyIsRead) {
  const auto host = fmt::format("127.0.0.1:{}", server_->port());
  const auto bearer = "Bearer " + main_->token();
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"no token, 1 GiB declared", "POST /ipc/ping HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 1073741824\r\n",
       401},
      {"no token, chunked", "POST /ipc/ping HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n", 401},
      {"a foreign host",
       "POST /ipc/ping HTTP/1.1\r\nHost: evil.example\r\nAuthorization: " + bearer +
           "\r\nContent-Length: 1073741824\r\n",
       403},
      {"past the cap",
       "POST /ipc/ping HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: " + bearer +
           "\r\nContent-Length: " + std::to_string(kMaxRequestBody + 1) + "\r\n",
       413},
      {"a body for a page", "POST /index.html HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection connection(server_->port());
    ASSERT_TRUE(connection.send(c.head + "Content-Type: application/json\r\n\r\n"));
    bool closed = false;
    auto reply = connection.read_to_close(closed);
    EXPECT_EQ(status_of(reply), c.status) << reply;
    EXPECT_TRUE(closed);
  }
  EXPECT_EQ(post("ping", main_->token())->status, 200);
}

// A busy machine's browser may open its connection well before it writes the request on it: the
// page it asks for still comes, or the page's script is lost and the page never starts.
TEST_F(BrowserServerTest, ARequestWrittenLongAfterItsConnectionIsStillAnswered) {
  RawConnection connection(server_->port());
  ASSERT_TRUE(connection.connected());
  test_support::play_slow_peer(6s);
  ASSERT_TRUE(connection.send(fmt::format("GET /assets/fixture.js HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n",
                                          server_->port())));
  bool closed = false;
  auto reply = connection.read_to_close(closed);
  EXPECT_EQ(status_of(reply), 200) << reply;
}

// A browser keeps connections it opened ahead; stopping the server ends them at once instead of
// waiting out the request patience, here far longer than the run's own.
TEST_F(BrowserServerTest, AConnectionLeftIdleDoesNotHoldTheStop) {
  BrowserServer::Options options{[](const std::string&) {}};
  options.request_patience = std::chrono::duration_cast<std::chrono::seconds>(10 * test_support::patience());
  auto server = BrowserServer::start(*handle_, assets::fixture_asset_table(), options);
  ASSERT_TRUE(server);
  RawConnection idle((*server)->port());
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(test_support::wait_until([&] { return accepted_connections((*server)->port()).size() == 1; }));
  std::thread stopping([&] { (*server)->stop(); });
  bool closed = false;
  EXPECT_EQ(idle.read_to_close(closed), "");
  EXPECT_TRUE(closed);
  stopping.join();
}

// A chunked body declares no length: it is counted as it streams and cut off at the cap.
TEST_F(BrowserServerTest, AChunkedBodyIsCutOffAtTheCap) {
  constexpr std::size_t kCap = 64 << 10;
  auto small = BrowserServer::start(*handle_, assets::fixture_asset_table(), {[](const std::string&) {}, kCap});
  ASSERT_TRUE(small);
  const auto head = fmt::format(
      "POST /ipc/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nX-Quillmere-Page: {}\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
      (*small)->port(), main_->token(), page_of(main_->token()));
  auto chunk = [](std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); };

  {
    RawConnection within((*small)->port());
    auto closing_head = head.substr(0, head.size() - 2) + "Connection: close\r\n\r\n";
    ASSERT_TRUE(within.send(closing_head + chunk(R"({"n":)") + chunk("1}") + "0\r\n\r\n"));
    bool closed = false;
    auto reply = within.read_to_close(closed);
    EXPECT_EQ(status_of(reply), 200) << reply;
  }

  RawConnection past((*small)->port());
  ASSERT_TRUE(past.send(head));
  const std::string piece(16 << 10, ' ');
  std::size_t sent = 0;
  // The last chunk goes past the cap; the body is never ended.
  while (sent <= kCap && past.send(chunk(piece))) sent += piece.size();
  bool closed = false;
  auto reply = past.read_to_close(closed);
  EXPECT_EQ(status_of(reply), 413) << reply;
  EXPECT_TRUE(closed);
  EXPECT_EQ(post("ping", main_->token())->status, 200);
  (*small)->stop();
}

TEST_F(BrowserServerTest, ServesPagesWithACompletedPolicy) {
  auto root = client_->Get("/");
  ASSERT_EQ(root->status, 200);
  EXPECT_EQ(root->get_header_value("Content-Type"), "text/html");
  EXPECT_NE(root->get_header_value("Content-Security-Policy").find("'nonce-"), std::string::npos);
  EXPECT_EQ(client_->Get("/assets/fixture.css")->get_header_value("Content-Type"), "text/css");
}

TEST_F(BrowserServerTest, AnswersGoOutAsTheyAreWhateverCompressionTheBrowserAccepts) {
  client_->set_decompress(false);
  const auto plain_page = client_->Get("/assets/fixture.js", {{"Accept-Encoding", "identity"}});
  const auto plain_answer = post("ping", main_->token(), "{}", "application/json", {{"Accept-Encoding", "identity"}});
  ASSERT_EQ(plain_page->status, 200);
  ASSERT_EQ(plain_answer->status, 200);
  ASSERT_FALSE(plain_page->body.empty());
  for (const char* accepted : {"br", "gzip, deflate, br, zstd", "gzip"}) {
    const httplib::Headers headers = {{"Accept-Encoding", accepted}};
    const auto page = client_->Get("/assets/fixture.js", headers);
    const auto answer = post("ping", main_->token(), "{}", "application/json", headers);
    for (const auto* result : {&page, &answer}) {
      ASSERT_EQ((*result)->status, 200) << accepted;
      EXPECT_FALSE((*result)->has_header("Content-Encoding")) << accepted;
      EXPECT_EQ((*result)->get_header_value("Content-Length"), std::to_string((*result)->body.size())) << accepted;
    }
    EXPECT_EQ(page->body, plain_page->body) << accepted;
    EXPECT_EQ(answer->body, plain_answer->body) << accepted;
  }
}

}  // namespace
}  // namespace quillmere::desktop::transport
