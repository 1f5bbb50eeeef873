#include "desktop/updater/updater.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/testdata/test_app.h"
#include "desktop/testdata/test_signer.h"

namespace quillmere::desktop::updater {
namespace {

// A loopback update service: the release description and the package.
class UpdateService {
 public:
  UpdateService() {
    server_.Get("/api/updates/latest", [this](const httplib::Request& request, httplib::Response& response) {
      queries_.push_back(request.target);
      response.status = status_;
      if (status_ == 200) response.set_content(reply_, "application/json");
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
  std::string package_ = std::string(100000, 'p');
  std::vector<std::string> queries_;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  Updater updater(bool plain_http = true) {
    UpdateTarget target;
    target.current_version = "1.1.4";
    return Updater({{service_.endpoint()}, signer_.public_key()}, target, curl_http_get(plain_http));
  }
  std::string reply(std::string version, std::string extra = R"("pub_date":"2026-03-01T10:00:00.123+09:00",)") {
    return fmt::format(
        R"({{"version":"{}","notes":"Fixes",{}"platforms":{{"linux-x86_64":{{"url":"{}","signature":"{}"}}}}}})",
        version, extra, service_.package_url(), signer_.signature(service_.package_));
  }
  UpdateService service_;
  testing::Signer signer_;
};

TEST_F(UpdaterTest, CheckFillsTheQueryAndOffersOnlyNewerReleases) {
  service_.reply_ = reply("1.2.0");
  auto offer = updater().check(std::chrono::seconds(10), {});
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->version, "1.2.0");
  EXPECT_EQ((*offer)->current_version, "1.1.4");
  EXPECT_EQ((*offer)->date, "2026-03-01T10:00:00.123+09:00");
  EXPECT_EQ((*offer)->notes, "Fixes");
  EXPECT_EQ(service_.queries_.back(),
            "/api/updates/latest?target=linux&arch=x86_64&current_version=1.1.4&bundle_type=deb");

  for (const auto* same_or_older : {"1.1.4", "v1.0.9"}) {
    service_.reply_ = reply(same_or_older);
    auto none = updater().check(std::chrono::seconds(10), {});
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none) << same_or_older;
  }
  service_.status_ = 204;
  EXPECT_FALSE(*updater().check(std::chrono::seconds(10), {}));
  service_.status_ = 500;
  EXPECT_EQ(updater().check(std::chrono::seconds(10), {}).error(), "the update service answered 500");
  EXPECT_FALSE(updater(false).check(std::chrono::seconds(10), {})) << "plain http is refused outside tests";
}

TEST_F(UpdaterTest, DownloadReportsProgressAndInstallChecksTheSignature) {
  service_.reply_ = reply("2.0.0");
  auto u = updater();
  auto offer = *u.check(std::chrono::seconds(10), {});
  std::vector<nlohmann::json> events;
  auto bytes = u.download(*offer, [&](const nlohmann::json& e) { events.push_back(e); });
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(bytes->size(), 100000u);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (nlohmann::json{{"event", "Started"}, {"data", {{"contentLength", 100000}}}}));
  EXPECT_EQ(events.back(), (nlohmann::json{{"event", "Finished"}}));
  std::uint64_t total = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) total += events[i]["data"]["chunkLength"].get<std::uint64_t>();
  EXPECT_EQ(total, 100000u);

  EXPECT_TRUE(u.install(*offer, *bytes));
  (*bytes)[5] ^= 1;
  EXPECT_EQ(u.install(*offer, *bytes).error(), "the update signature does not match");

  // A package changed on the way is never handed out: the download itself fails, without Finished.
  service_.package_[7] = 'q';
  events.clear();
  auto tampered = u.download(*offer, [&](const nlohmann::json& e) { events.push_back(e); });
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error(), "the update signature does not match");
  EXPECT_NE(events.back(), (nlohmann::json{{"event", "Finished"}}));
}

TEST_F(UpdaterTest, PluginRegistersTheOfferAndItsDownloadInTheCallingPage) {
  service_.reply_ = reply("1.2.0");
  UpdateTarget target;
  target.current_version = "1.1.4";
  auto plugin_updater = std::make_shared<Updater>(UpdaterSettings{{service_.endpoint()}, signer_.public_key()}, target,
                                                  curl_http_get(true));
  testing::TestApp app({}, {std::make_shared<UpdaterPlugin>(plugin_updater)});
  auto wait_call = [&](const char* command, const nlohmann::json& args) {
    auto done = std::make_shared<std::promise<testing::Answer>>();
    app.handle().route(bridge::InvokeCall(command, args, {}, app.webview("main"), bridge::Origin::Local,
                                          [done](bridge::InvokeResponse r) {
                                            done->set_value({r.ok, nlohmann::json::parse(r.json)});
                                          }));
    return done->get_future().get();
  };
  auto offer = wait_call("plugin:updater|check", nlohmann::json::object());
  ASSERT_TRUE(offer.ok) << offer.value;
  EXPECT_EQ(offer.value["rawJson"]["version"], "1.2.0");
  EXPECT_EQ(offer.value["date"], "2026-03-01T10:00:00.123+09:00");
  auto downloaded = wait_call("plugin:updater|download", {{"rid", offer.value["rid"]}, {"onEvent", "__CHANNEL__:7"}});
  ASSERT_TRUE(downloaded.ok) << downloaded.value;
  auto messages = app.drain("main");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front()["message"]["event"], "Started");
  EXPECT_EQ(messages.back()["end"], true);
  auto installed = wait_call("plugin:updater|install", {{"rid", downloaded.value}, {"updateRid", offer.value["rid"]}});
  EXPECT_TRUE(installed.ok) << installed.value;
}

TEST(UpdateEndpoint, PlaceholdersAreFilledAndEncoded) {
  UpdateTarget target{"linux", "x86_64", "1.1.4-rc 1", "deb"};
  EXPECT_EQ(fill_endpoint("https://h/api?t={{target}}&a={{arch}}&v={{current_version}}&b={{bundle_type}}", target),
            "https://h/api?t=linux&a=x86_64&v=1.1.4-rc%201&b=deb");
}

}  // namespace
}  // namespace quillmere::desktop::updater
