#include "desktop/window_mode/page_bridge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/testdata/fixture_assets.h"
#include "desktop/testdata/test_app.h"

namespace quillmere::desktop::window_mode {
namespace {

bool echo(const host::AppHandle&, bridge::InvokeCall call) {
  if (call.command() == "echo") return call.resolve(call.args()), true;
  if (call.command() == "fail") return call.reject(nlohmann::json{{"code", "operationFailed"}}), true;
  return false;
}

class SchemeTest : public ::testing::Test {
 protected:
  testing::TestApp app{echo};
  transport::Protocol protocol{app.handle(), assets::fixture_asset_table()};

  std::shared_ptr<host::Window> window(std::string_view label) { return app.handle().window(label); }

  SchemeRequest call(std::string command, std::string body, const std::shared_ptr<host::Window>& caller,
                     const std::string& token, std::string call_id = "7") {
    SchemeRequest request{"POST", std::string(kOrigin) + "/ipc/" + command, {}, std::move(body), caller};
    request.headers = {{"Content-Type", "application/json"}, {"X-Quillmere-Call", call_id}};
    if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token);
    return request;
  }

  // Runs the posted routing and takes the page's next pushed message.
  std::optional<nlohmann::json> next_push(const std::shared_ptr<host::Window>& w) {
    app.handle().event_loop().run_pending();
    auto message = w->webview()->pop(w->webview()->generation(), std::chrono::milliseconds(0));
    if (!message) return std::nullopt;
    return nlohmann::json::parse(*message);
  }
};

TEST_F(SchemeTest, ServesPagesAndAssetsOfOurOwnOriginOnly) {
  auto page = serve_scheme_request(protocol, {"GET", std::string(kOrigin) + "/index.html?x=1#token=abc", {}, {}, {}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  bool has_policy = false;
  for (const auto& [name, value] : page.headers) has_policy = has_policy || name == "Content-Security-Policy";
  EXPECT_TRUE(has_policy);
  EXPECT_EQ(serve_scheme_request(protocol, {"GET", "quillmere://elsewhere/index.html", {}, {}, {}}).status, 404);
  EXPECT_EQ(serve_scheme_request(protocol, {"GET", std::string(kOrigin) + "/ipc/echo", {}, {}, {}}).status, 405);
  EXPECT_EQ(serve_scheme_request(protocol, {"PUT", std::string(kOrigin) + "/index.html", {}, {}, {}}).status, 405);
}

TEST_F(SchemeTest, AnswersReachTheCallingPageThroughItsPushQueue) {
  auto main = window("main");
  auto accepted = serve_scheme_request(protocol, call("echo", R"({"b":1,"a":"x"})", main, main->token(), "41"));
  EXPECT_EQ(accepted.status, 202);
  auto answer = next_push(main);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (nlohmann::json{{"kind", "answer"}, {"id", 41}, {"ok", true}, {"value", {{"a", "x"}, {"b", 1}}}}));

  ASSERT_EQ(serve_scheme_request(protocol, call("fail", "{}", main, main->token(), "42")).status, 202);
  auto rejected = next_push(main);
  ASSERT_TRUE(rejected);
  EXPECT_EQ((*rejected)["ok"], false);
  EXPECT_EQ((*rejected)["value"]["code"], "operationFailed");

  // Names are percent-encoded by the page; an unknown one is still answered, as a rejection.
  ASSERT_EQ(serve_scheme_request(protocol, call("plugin%3Anope%7Cx", "{}", main, main->token(), "43")).status, 202);
  auto unknown = next_push(main);
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["ok"], false);
  EXPECT_NE((*unknown)["value"].get<std::string>().find("plugin:nope|x"), std::string::npos);
}

TEST_F(SchemeTest, RefusesCallsWhoseTokenIsNotTheSendingPagesOwn) {
  auto main = window("main");
  auto panel = window("tray-panel");
  struct Case {
    const char* what;
    std::shared_ptr<host::Window> caller;
    std::string token;
    int status;
  };
  const Case cases[] = {
      {"no token", main, "", 401},
      {"a wrong token", main, std::string(64, 'a'), 401},
      {"another window's token", panel, main->token(), 401},
      {"no calling window of ours", nullptr, main->token(), 401},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serve_scheme_request(protocol, call("echo", "{}", c.caller, c.token)).status, c.status) << c.what;
  }
  app.handle().event_loop().run_pending();
  EXPECT_FALSE(main->webview()->pop(main->webview()->generation(), std::chrono::milliseconds(0)));
  EXPECT_FALSE(panel->webview()->pop(panel->webview()->generation(), std::chrono::milliseconds(0)));
}

TEST_F(SchemeTest, MalformedCallsAreRefusedBeforeRouting) {
  auto main = window("main");
  EXPECT_EQ(serve_scheme_request(protocol, call("echo", "{}", main, main->token(), "")).status, 400);
  EXPECT_EQ(serve_scheme_request(protocol, call("echo", "{}", main, main->token(), "12x")).status, 400);
  EXPECT_EQ(serve_scheme_request(protocol, call("bad%zzname", "{}", main, main->token())).status, 400);
  EXPECT_EQ(serve_scheme_request(protocol, call("", "{}", main, main->token())).status, 400);
}

// Arguments nested past the JSON conventions' depth are refused while parsing, before anything
// copies or writes them out recursively; a body past the cap is refused unread.
TEST_F(SchemeTest, DeepArgumentsAndOversizedBodiesAreRefused) {
  auto main = window("main");
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::size_t depth;
    bool ok;
  };
  for (const auto& c : {Case{127, true}, Case{128, false}, Case{150'000, false}}) {
    SCOPED_TRACE(c.depth);
    ASSERT_EQ(serve_scheme_request(protocol, call("echo", nested(c.depth), main, main->token())).status, 202);
    auto answer = next_push(main);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], c.ok);
    if (!c.ok) {
      EXPECT_EQ((*answer)["value"], "the command arguments are not valid JSON");
    }
  }
  auto oversized = call("echo", "", main, main->token());
  oversized.body_too_large = true;
  EXPECT_EQ(serve_scheme_request(protocol, oversized).status, 413);
  app.handle().event_loop().run_pending();
  EXPECT_FALSE(main->webview()->pop(main->webview()->generation(), std::chrono::milliseconds(0)));
}

TEST_F(SchemeTest, AnAnswerForAReplacedPageIsDropped) {
  auto main = window("main");
  main->webview()->connect();
  ASSERT_EQ(serve_scheme_request(protocol, call("echo", "{}", main, main->token())).status, 202);
  // The page reloads before the command is routed.
  auto reloaded = main->webview()->connect();
  app.handle().event_loop().run_pending();
  EXPECT_FALSE(main->webview()->pop(reloaded, std::chrono::milliseconds(0)));
}

TEST(PageAddress, CarriesTheTokenInTheFragment) {
  host::Window window(testing::window_definition("tray-panel", "tray-panel.html"), "ab12");
  EXPECT_EQ(page_address(window), "quillmere://localhost/tray-panel.html#token=ab12");
}

TEST(Navigation, KeepsPagesOnOurOriginAndHandsLinksToTheDesktop) {
  struct Case {
    const char* uri;
    bool new_window;
    Navigation expected;
  };
  const Case cases[] = {
      {"quillmere://localhost/index.html", false, Navigation::Allow},
      {"QUILLMERE://LOCALHOST/tray-panel.html#x", false, Navigation::Allow},
      {"about:blank", false, Navigation::Allow},
      {"quillmere://localhost/index.html", true, Navigation::Block},
      {"quillmere://localhostevil/index.html", false, Navigation::Block},
      {"https://example.org/help", true, Navigation::OpenExternally},
      {"http://example.org/", false, Navigation::OpenExternally},
      {"mailto:someone@example.org", true, Navigation::OpenExternally},
      {"tel:+123", true, Navigation::OpenExternally},
      {"file:///etc/passwd", false, Navigation::Block},
      {"file:///home/user/a.html", true, Navigation::Block},
      {"javascript:alert(1)", true, Navigation::Block},
      {"data:text/html,hi", false, Navigation::Block},
      {"no-scheme", true, Navigation::Block},
      {"https://x\nfile:///etc", true, Navigation::Block},
      {"https://example.org/a b", false, Navigation::Block},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_navigation(c.uri, c.new_window), c.expected) << c.uri;
}

TEST(BrowserShortcuts, BlocksTheBrowsersOwnKeysAndLeavesEditingKeys) {
  constexpr unsigned kF5 = 0xffc2, kF7 = 0xffc4, kF10 = 0xffc7, kF12 = 0xffc9, kTab = 0xff09;
  struct Case {
    Key key;
    bool blocked;
  };
  const Case cases[] = {
      {{'f', true}, true},
      {{'F', true, true}, false},
      {{kF5}, true},
      {{'r', true}, true},
      {{'R', true, true}, true},
      {{kF7}, true},
      {{kF12}, true},
      {{'I', true, true}, true},
      {{'u', true}, true},
      {{'o', true}, true},
      {{'p', true}, true},
      {{'s', true}, true},
      {{'j', true}, true},
      {{kF10, false, true}, true},
      {{kF10}, false},
      {{'c', true}, false},
      {{'v', true}, false},
      {{'a', true}, false},
      {{'z', true}, false},
      {{kTab}, false},
      {{'r'}, false},
      {{'f', true, false, true}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_browser_shortcut(c.key), c.blocked)
        << std::hex << c.key.keysym << " ctrl=" << c.key.control << " shift=" << c.key.shift;
  }
}

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  EXPECT_EQ(percent_decode("plugin%3Astore%7Cget"), "plugin:store|get");
  EXPECT_EQ(percent_decode("a%2fb%20c"), "a/b c");
  EXPECT_EQ(percent_decode("plain"), "plain");
  for (const char* broken : {"%", "%4", "a%zz", "%+1"}) EXPECT_FALSE(percent_decode(broken)) << broken;
}

}  // namespace
}  // namespace quillmere::desktop::window_mode
