#include "desktop/updater/updater.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "desktop/testdata/test_app.h"
#include "desktop/testdata/test_signer.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::desktop::updater {
namespace {

// A loopback update service: the release description and the package.
class UpdateService {
 public:
  UpdateService() {
    server_.Get("/api/updates/latest", [this](const httplib::Request& request, httplib::Response& response) {
      queries_.push_back(request.target);
      response.status = status_;
      if (flood_ == Flood::Chunked) {
        // Endless, undeclared: only the reader can end it.
        response.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
          static const std::string piece(65536, ' ');
          flooded_ += piece.size();
          return flooded_ < (1ULL << 30) && sink.write(piece.data(), piece.size());
        });
      } else if (flood_ == Flood::Declared) {
        response.set_content_provider(1ULL << 30, "application/json",
                                      [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                                        static const std::string piece(65536, ' ');
                                        flooded_ += piece.size();
                                        return sink.write(piece.data(), piece.size());
                                      });
      } else if (status_ == 200) {
        response.set_content(reply_, "application/json");
      }
    });
    server_.Get("/package.deb", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content(package_, "application/octet-stream");
    });
    server_.Get("/ready", [](const httplib::Request&, httplib::Response&) {});
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Answered only once the server's loop runs, after which `stop` reaches it.
    httplib::Client("127.0.0.1", port_).Get("/ready");
  }
  ~UpdateService() {
    server_.stop();
    thread_.join();
  }
  std::string endpoint() const {
    return fmt::format(
        "http://127.0.0.1:{}/api/updates/latest?target={{{{target}}}}&arch={{{{arch}}}}&current_version={{{{current_"
        "version}}}}&bundle_type={{{{bundle_type}}}}",
        port_);
  }
  std::string package_url() const { return fmt::format("http://127.0.0.1:{}/package.deb", port_); }

  int status_ = 200;
  std::string reply_;
  enum class Flood { None, Chunked, Declared } flood_ = Flood::None;
  std::atomic<std::uint64_t> flooded_{0};
  std::string package_ = std::string(100000, 'p');
  std::vector<std::string> queries_;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::filesystem::perms mode_of(const std::filesystem::path& path) {
  return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
}

class UpdaterTest : public ::testing::Test {
 protected:
  platform::host::testing::ClockForTests time_;
  Updater updater(bool plain_http = true) {
    UpdateTarget target;
    target.current_version = "1.1.4";
    return Updater(time_.clock(), {{service_.endpoint()}, signer_.public_key()}, target,
                   curl_http_get(time_.clock(), plain_http), downloads());
  }
  std::filesystem::path downloads() const { return folder_.path() / "cache" / "updates"; }
  std::string reply(std::string version, std::string extra = R"("pub_date":"2026-03-01T10:00:00.123+09:00",)") {
    return fmt::format(
        R"({{"version":"{}","notes":"Fixes",{}"platforms":{{"linux-x86_64":{{"url":"{}","signature":"{}"}}}}}})",
        version, extra, service_.package_url(), signer_.signature(service_.package_));
  }
  test_support::TempFolder folder_{"quillmere-updater"};
  UpdateService service_;
  testing::Signer signer_;
};

TEST_F(UpdaterTest, CheckFillsTheQueryAndOffersOnlyNewerReleases) {
  service_.reply_ = reply("1.2.0");
  auto offer = updater().check(test_support::patience(), {});
  ASSERT_TRUE(offer) << offer.error().diagnostic;
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->version, "1.2.0");
  EXPECT_EQ((*offer)->current_version, "1.1.4");
  EXPECT_EQ((*offer)->date, "2026-03-01T10:00:00.123+09:00");
  EXPECT_EQ((*offer)->notes, "Fixes");
  EXPECT_EQ(service_.queries_.back(),
            "/api/updates/latest?target=linux&arch=x86_64&current_version=1.1.4&bundle_type=portable");

  for (const auto* same_or_older : {"1.1.4", "v1.0.9"}) {
    service_.reply_ = reply(same_or_older);
    auto none = updater().check(test_support::patience(), {});
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << same_or_older;
  }
  // A release without a package address is offered (a portable copy judges its description
  // itself) but cannot be downloaded; a signature is still required, and an address must be text.
  service_.reply_ = fmt::format(R"({{"version":"1.2.0","signature":"{}"}})", signer_.signature(service_.package_));
  auto unaddressed = updater().check(test_support::patience(), {});
  ASSERT_TRUE(unaddressed && *unaddressed) << (unaddressed ? "no offer" : unaddressed.error().diagnostic);
  EXPECT_EQ((*unaddressed)->download_url, "");
  EXPECT_EQ(updater().download(**unaddressed, [](const nlohmann::json&) {}).error().diagnostic,
            "the update names no package to download");
  for (const auto* refused : {R"({"version":"1.2.0"})", R"({"version":"1.2.0","url":7,"signature":"s"})"}) {
    service_.reply_ = refused;
    EXPECT_EQ(updater().check(test_support::patience(), {}).error().diagnostic,
              "the update reply names no package for linux-x86_64")
        << refused;
  }
  service_.status_ = 204;
  EXPECT_FALSE(*updater().check(test_support::patience(), {}));
  service_.status_ = 500;
  EXPECT_EQ(updater().check(test_support::patience(), {}).error().diagnostic, "the update service answered 500");
  EXPECT_FALSE(updater(false).check(test_support::patience(), {})) << "plain http is refused outside tests";
}

TEST_F(UpdaterTest, AnOversizedReplyIsRefusedWithoutReadingItWhole) {
  // A release description padded with blanks is still one, up to the limit.
  service_.reply_ = reply("1.2.0") + std::string(3 * 1024 * 1024, ' ');
  auto padded = updater().check(test_support::patience(), {});
  ASSERT_TRUE(padded) << padded.error().diagnostic;
  EXPECT_TRUE(*padded);

  for (auto flood : {UpdateService::Flood::Chunked, UpdateService::Flood::Declared}) {
    service_.flood_ = flood;
    service_.flooded_ = 0;
    auto refused = updater().check(test_support::patience(), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().diagnostic, "the update reply is larger than 4194304 bytes");
    // The transfer is cut where the limit lies, not run to the end of a gigabyte.
    EXPECT_LT(service_.flooded_.load(), 64ULL * 1024 * 1024);
  }
}

TEST_F(UpdaterTest, DownloadReportsProgressAndInstallChecksTheSignature) {
  service_.reply_ = reply("2.0.0");
  auto u = updater();
  auto offer = *u.check(test_support::patience(), {});
  std::vector<nlohmann::json> events;
  auto package = u.download(*offer, [&](const nlohmann::json& e) { events.push_back(e); });
  ASSERT_TRUE(package) << package.error().diagnostic;
  EXPECT_EQ(package->parent_path(), downloads());
  EXPECT_EQ(read_all(*package), service_.package_);
  EXPECT_EQ(mode_of(downloads()), std::filesystem::perms::owner_all);
  EXPECT_EQ(mode_of(*package), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (nlohmann::json{{"event", "Started"}, {"data", {{"contentLength", 100000}}}}));
  EXPECT_EQ(events.back(), (nlohmann::json{{"event", "Finished"}}));
  std::uint64_t total = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) total += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  EXPECT_EQ(total, 100000u);

  // A verified package is still not installed by this build, and it never answers as if it were.
  EXPECT_EQ(u.install(*offer, *package).error().diagnostic, kInstallUnsupported);
  // The package is checked again when it is installed: a file changed in between is refused.
  test_support::write_file(*package, std::string(99999, 'p') + "q");
  EXPECT_EQ(u.install(*offer, *package).error().diagnostic, "the update signature does not match");

  // A package changed on the way is never handed out: the download itself fails, without Finished.
  service_.package_[7] = 'q';
  events.clear();
  auto tampered = u.download(*offer, [&](const nlohmann::json& e) { events.push_back(e); });
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().diagnostic, "the update signature does not match");
  EXPECT_NE(events.back(), (nlohmann::json{{"event", "Finished"}}));
  EXPECT_TRUE(std::filesystem::is_empty(downloads())) << "a package that fails is not kept";
}

TEST_F(UpdaterTest, PluginRegistersTheOfferAndItsDownloadInTheCallingPage) {
  service_.reply_ = reply("1.2.0");
  UpdateTarget target;
  target.current_version = "1.1.4";
  auto plugin_updater =
      std::make_shared<Updater>(time_.clock(), UpdaterSettings{{service_.endpoint()}, signer_.public_key()}, target,
                                curl_http_get(time_.clock(), true), downloads());
  testing::TestApp app({}, {std::make_shared<UpdaterPlugin>(plugin_updater)});
  struct TextAnswer {
    bool ok = false;
    nlohmann::json value;
    std::string text;
  };
  auto wait_call = [&](const char* command, const nlohmann::json& args) {
    auto done = std::make_shared<std::promise<TextAnswer>>();
    app.handle().route(bridge::InvokeCall(command, args, {}, app.webview("main"), bridge::Origin::Local,
                                          [done](bridge::InvokeResponse r) {
                                            done->set_value({r.ok, nlohmann::json::parse(r.json), r.json});
                                          }));
    return done->get_future().get();
  };
  // The keys as the page reads them, in the order written.
  auto keys = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items()) names.push_back(key);
    return names;
  };
  auto offer = wait_call("plugin:updater|check", nlohmann::json::object());
  ASSERT_TRUE(offer.ok) << offer.value;
  EXPECT_EQ(offer.value["rawJson"]["version"], "1.2.0");
  EXPECT_EQ(offer.value["date"], "2026-03-01T10:00:00.123+09:00");
  EXPECT_EQ(keys(nlohmann::ordered_json::parse(offer.text)),
            (std::vector<std::string>{"rid", "currentVersion", "version", "date", "body", "rawJson"}));
  auto downloaded = wait_call("plugin:updater|download", {{"rid", offer.value["rid"]}, {"onEvent", "__CHANNEL__:7"}});
  ASSERT_TRUE(downloaded.ok) << downloaded.value;
  std::vector<nlohmann::ordered_json> messages;
  auto page = app.webview("main");
  while (auto message = page->pop(page->generation(), std::chrono::milliseconds(0))) {
    messages.push_back(nlohmann::ordered_json::parse(*message));
  }
  ASSERT_GE(messages.size(), 4U);
  EXPECT_EQ(messages.front()["message"]["event"], "Started");
  // The tag comes before its content; the last message has none.
  EXPECT_EQ(keys(messages.front()["message"]), (std::vector<std::string>{"event", "data"}));
  EXPECT_EQ(keys(messages[1]["message"]), (std::vector<std::string>{"event", "data"}));
  EXPECT_EQ(messages[messages.size() - 2]["message"].dump(), R"({"event":"Finished"})");
  EXPECT_EQ(messages.back()["end"], true);
  auto installed = wait_call("plugin:updater|install", {{"rid", downloaded.value}, {"updateRid", offer.value["rid"]}});
  EXPECT_FALSE(installed.ok);
  EXPECT_EQ(installed.value.get<std::string>(), kInstallUnsupported);
}

// A package server on a bare socket, so that each answer (a body cut short, a range ignored, a
// changed tag) is exactly the one scripted: the n-th request gets the n-th answer (the last one
// repeats), and the request fields are kept in lower case.
struct Answer {
  std::string head;
  std::string body;
  std::size_t cut_at = std::string::npos;  // the connection closes after this many body bytes
};

Answer whole(const std::string& package, const std::string& tag = "\"r1\"") {
  return {fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nETag: {}\r\n", package.size(), tag), package};
}
Answer cut(Answer answer, std::size_t at) {
  answer.cut_at = at;
  return answer;
}
Answer range(const std::string& package, std::size_t from, const std::string& tag = "\"r1\"") {
  return {fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Length: {}\r\nContent-Range: bytes {}-{}/{}\r\n"
                      "ETag: {}\r\n",
                      package.size() - from, from, package.size() - 1, package.size(), tag),
          package.substr(from)};
}

class PackageServer {
 public:
  PackageServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the package server could not listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PackageServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url(std::string_view path = "/package.deb") const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  void script(std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
    requests_.clear();
  }
  std::vector<std::map<std::string, std::string>> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) return;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = ::read(connection, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::map<std::string, std::string> fields;
      std::istringstream lines(request.substr(0, request.find("\r\n\r\n")));
      for (std::string line; std::getline(lines, line);) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        fields[name] = value;
      }
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        answer = answers_.at(std::min(requests_.size(), answers_.size() - 1));
        requests_.push_back(fields);
      }
      auto out = answer.head + "Connection: close\r\n\r\n" + answer.body.substr(0, answer.cut_at);
      for (std::string_view rest = out; !rest.empty();) {
        auto n = ::write(connection, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::shutdown(connection, SHUT_RDWR);
      ::close(connection);
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Answer> answers_;
  std::vector<std::map<std::string, std::string>> requests_;
};

class ResumedDownloadTest : public UpdaterTest {
 protected:
  ResumedDownloadTest() {
    for (std::size_t i = 0; i < package_.size(); ++i) package_[i] = static_cast<char>('a' + i % 26);
  }
  std::shared_ptr<Update> offer(const std::string& package, std::string_view path = "/package.deb") {
    auto update = std::make_shared<Update>();
    update->current_version = "1.1.4";
    update->version = "1.2.0";
    update->download_url = packages_.url(path);
    update->signature = signer_.signature(package);
    update->timeout = test_support::patience();
    return update;
  }
  // Downloads with `attempts` transfers and no pause, collecting the progress events.
  std::expected<std::filesystem::path, UpdateError> download(const Update& update, int attempts = 3) {
    auto u = updater();
    u.download_attempts = attempts;
    u.retry_pause = std::chrono::milliseconds(0);
    events_.clear();
    return u.download(update, [&](const nlohmann::json& e) { events_.push_back(e); });
  }
  std::uint64_t counted_bytes() const {
    std::uint64_t total = 0;
    for (const auto& e : events_) {
      if (e["event"] == "Progress") total += e["data"]["chunkLength"].get<std::uint64_t>();
    }
    return total;
  }
  std::vector<std::string> ranges_asked() const {
    std::vector<std::string> ranges;
    for (const auto& fields : packages_.requests()) {
      auto found = fields.find("range");
      auto condition = fields.find("if-range");
      ranges.push_back(found == fields.end() ? "" : found->second + " if " + condition->second);
    }
    return ranges;
  }

  std::string package_ = std::string(100000, ' ');
  PackageServer packages_;
  std::vector<nlohmann::json> events_;
};

TEST_F(ResumedDownloadTest, ACutTransferResumesWithARangeOrStartsOverAndTheWholePackageIsVerified) {
  auto tampered_tail = range(package_, 40000);
  tampered_tail.body.back() ^= 1;
  auto other_offset = range(package_, 0);
  auto weak = whole(package_, "W/\"r1\"");
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    std::vector<std::string> ranges;  // asked per request: "" for the whole package
    const char* error;                // nullptr: the package arrives whole
  };
  const std::string resume = "bytes=40000- if \"r1\"";
  const std::vector<Case> cases = {
      {"range honoured", {cut(whole(package_), 40000), range(package_, 40000)}, {"", resume}, nullptr},
      {"range ignored", {cut(whole(package_), 40000), whole(package_)}, {"", resume}, nullptr},
      {"tag changed under a range answer",
       {cut(whole(package_), 40000), range(package_, 40000, "\"r2\""), whole(package_, "\"r2\"")},
       {"", resume, ""},
       nullptr},
      {"range from another offset",
       {cut(whole(package_), 40000), other_offset, whole(package_)},
       {"", resume, ""},
       nullptr},
      {"range refused",
       {cut(whole(package_), 40000),
        {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n", ""},
        whole(package_)},
       {"", resume, ""},
       nullptr},
      {"weak tag: nothing to guard a range", {cut(weak, 40000), weak}, {"", ""}, nullptr},
      {"tampered tail",
       {cut(whole(package_), 40000), tampered_tail},
       {"", resume},
       "the update signature does not match"},
      {"cut every time",
       {cut(whole(package_), 40000), cut(range(package_, 40000), 10000), cut(range(package_, 50000), 10000)},
       {"", resume, "bytes=50000- if \"r1\""},
       "HTTP request failed: Transferred a partial file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(downloads());
    packages_.script(c.answers);
    auto update = offer(package_);
    auto package = download(*update);
    EXPECT_EQ(ranges_asked(), c.ranges);
    if (c.error == nullptr) {
      ASSERT_TRUE(package) << package.error().diagnostic;
      EXPECT_EQ(read_all(*package), package_);
      std::vector<std::filesystem::path> kept(std::filesystem::directory_iterator(downloads()), {});
      EXPECT_EQ(kept, std::vector{*package}) << "no part is left beside it";
      EXPECT_EQ(events_.front(), (nlohmann::json{{"event", "Started"}, {"data", {{"contentLength", 100000}}}}));
      EXPECT_EQ(events_.back(), (nlohmann::json{{"event", "Finished"}}));
      EXPECT_GE(counted_bytes(), 100000u);
    } else {
      ASSERT_FALSE(package);
      EXPECT_EQ(package.error().diagnostic, c.error);
      EXPECT_NE(events_.back(), (nlohmann::json{{"event", "Finished"}}));
    }
  }
  // A tampered package leaves nothing behind, so the next try fetches it whole.
  std::filesystem::remove_all(downloads());
  packages_.script({cut(whole(package_), 40000), tampered_tail, whole(package_)});
  ASSERT_FALSE(download(*offer(package_), 2));
  EXPECT_TRUE(std::filesystem::is_empty(downloads()));
  ASSERT_TRUE(download(*offer(package_), 1));
  EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"", resume, ""}));
}

TEST_F(ResumedDownloadTest, APartKeptPrivatelyResumesInALaterCallOnlyForTheSameRelease) {
  // The first call is cut and gives up; its part waits in the owner-only folder.
  packages_.script({cut(whole(package_), 30000), range(package_, 30000)});
  auto cut_short = download(*offer(package_), 1);
  ASSERT_FALSE(cut_short);
  EXPECT_EQ(mode_of(downloads()), std::filesystem::perms::owner_all);
  std::vector<std::filesystem::path> kept(std::filesystem::directory_iterator(downloads()), {});
  ASSERT_EQ(kept.size(), 2u);
  for (const auto& file : kept) {
    EXPECT_EQ(mode_of(file), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write) << file;
  }
  EXPECT_EQ(std::filesystem::file_size(downloads() / "quillmere-update-1.2.0.part"), 30000u);

  // The same release continues where it stopped, and the progress counts the kept part.
  auto resumed = download(*offer(package_), 1);
  ASSERT_TRUE(resumed) << resumed.error().diagnostic;
  EXPECT_EQ(read_all(*resumed), package_);
  EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"", "bytes=30000- if \"r1\""}));
  EXPECT_EQ(counted_bytes(), 100000u);

  // A part of a release offered under another address (republished, re-signed) is not reused.
  std::string republished = package_;
  republished[50] = '#';
  packages_.script({cut(whole(package_), 30000), whole(republished, "\"r2\"")});
  ASSERT_FALSE(download(*offer(package_), 1));
  auto other = download(*offer(republished, "/republished.deb"), 1);
  ASSERT_TRUE(other) << other.error().diagnostic;
  EXPECT_EQ(read_all(*other), republished);
  EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"", ""}));
}

TEST(UpdateEndpoint, PlaceholdersAreFilledAndEncoded) {
  UpdateTarget target{"linux", "x86_64", "1.1.4-rc 1", "deb"};
  EXPECT_EQ(fill_endpoint("https://h/api?t={{target}}&a={{arch}}&v={{current_version}}&b={{bundle_type}}", target),
            "https://h/api?t=linux&a=x86_64&v=1.1.4-rc%201&b=deb");
}

}  // namespace
}  // namespace quillmere::desktop::updater
