#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/plugins/dialog.h"
#include "desktop/plugins/fs.h"
#include "desktop/plugins/path_args.h"
#include "desktop/plugins/store.h"
#include "desktop/plugins/system.h"
#include "desktop/testdata/test_app.h"

namespace quillmere::desktop::plugins {
namespace {

namespace fs = std::filesystem;
using testing::TestApp;

TEST(StoreFile, NamesStayInsideTheConfigurationFolder) {
  fs::path config = "/home/u/.config/app";
  EXPECT_EQ(*store_file(config, "settings.json"), config / "settings.json");
  EXPECT_EQ(*store_file(config, "sub/installation.json"), config / "sub" / "installation.json");
  for (const auto* bad : {"", "/etc/passwd", "../settings.json", "a/../../b", "a//b", "./a", "a/", "a\\..\\b", ".."}) {
    EXPECT_FALSE(store_file(config, bad)) << bad;
  }
}

TEST(StorePlugin, SharedDocumentChangeEventsSaveAndReload) {
  TestApp app({}, {std::make_shared<StorePlugin>()});
  std::vector<nlohmann::json> changes;
  app.handle().listen_any("store://change", [&](const std::string&, const std::string& payload) {
    changes.push_back(nlohmann::json::parse(payload));
  });
  auto refused = app.call("plugin:store|load", {{"path", "../outside.json"}});
  EXPECT_FALSE(refused->ok);

  auto rid = app.call("plugin:store|load", {{"path", "settings.json"}})->value;
  ASSERT_TRUE(rid.is_number());
  EXPECT_EQ(app.call("plugin:store|get", {{"rid", rid}, {"key", "settings"}})->value,
            nlohmann::json::parse("[null,false]"));
  ASSERT_TRUE(
      app.call("plugin:store|set", {{"rid", rid}, {"key", "settings"}, {"value", {{"language", "ja-JP"}}}})->ok);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["resourceId"], rid);
  EXPECT_EQ(changes[0]["key"], "settings");
  EXPECT_EQ(changes[0]["exists"], true);
  EXPECT_EQ(changes[0]["path"], (app.root() / "config" / "settings.json").string());

  // Another window's page sees the same document through its own handle.
  (void)app.call("plugin:store|load", {{"path", "installation.json"}}, "tray-panel");
  auto other = app.call("plugin:store|load", {{"path", "settings.json"}}, "tray-panel")->value;
  ASSERT_NE(other, rid);
  EXPECT_EQ(app.call("plugin:store|get", {{"rid", other}, {"key", "settings"}}, "tray-panel")->value[0]["language"],
            "ja-JP");
  // A handle belongs to its page: ids are per page, and main has no second one.
  EXPECT_FALSE(app.call("plugin:store|get", {{"rid", other}, {"key", "settings"}}, "main")->ok);

  // Nothing is written until save; reload brings back what is on disk.
  EXPECT_FALSE(fs::exists(app.root() / "config" / "settings.json"));
  ASSERT_TRUE(app.call("plugin:store|save", {{"rid", rid}})->ok);
  std::ifstream saved(app.root() / "config" / "settings.json");
  EXPECT_EQ(nlohmann::json::parse(saved)["settings"]["language"], "ja-JP");
  ASSERT_TRUE(app.call("plugin:store|delete", {{"rid", rid}, {"key", "settings"}})->value.get<bool>());
  EXPECT_EQ(changes.back()["exists"], false);
  EXPECT_EQ(app.call("plugin:store|length", {{"rid", rid}})->value, 0);
  ASSERT_TRUE(app.call("plugin:store|reload", {{"rid", rid}})->ok);
  EXPECT_EQ(app.call("plugin:store|keys", {{"rid", rid}})->value, nlohmann::json::parse(R"(["settings"])"));
}

TEST(StorePlugin, MergeKeepsWhatAnotherPageChangedInTheSameRecord) {
  TestApp app({}, {std::make_shared<StorePlugin>()});
  std::vector<nlohmann::json> changes;
  app.handle().listen_any("store://change", [&](const std::string&, const std::string& payload) {
    changes.push_back(nlohmann::json::parse(payload));
  });
  auto main = app.call("plugin:store|load", {{"path", "settings.json"}})->value;
  auto other = app.call("plugin:store|load", {{"path", "settings.json"}}, "tray-panel")->value;
  ASSERT_TRUE(app.call("plugin:store|set",
                       {{"rid", main}, {"key", "settings"}, {"value", {{"theme", "light"}, {"language", "en-US"}}}})
                  ->ok);

  // Each page writes only the member it changed; neither takes back the other's.
  auto first = app.call("plugin:store|merge", {{"rid", main}, {"key", "settings"}, {"value", {{"theme", "dark"}}}});
  auto second = app.call("plugin:store|merge", {{"rid", other}, {"key", "settings"}, {"value", {{"language", "ja-JP"}}}},
                         "tray-panel");
  ASSERT_TRUE(first->ok && second->ok);
  const nlohmann::json both{{"theme", "dark"}, {"language", "ja-JP"}};
  EXPECT_EQ(second->value, both);
  EXPECT_EQ(app.call("plugin:store|get", {{"rid", main}, {"key", "settings"}})->value[0], both);
  // Every page hears the whole record as it now is.
  EXPECT_EQ(changes.back()["value"], both);

  // A record that is not there yet is the members given; a value that is no object is refused.
  ASSERT_TRUE(app.call("plugin:store|merge", {{"rid", main}, {"key", "fresh"}, {"value", {{"a", 1}}}})->ok);
  EXPECT_EQ(app.call("plugin:store|get", {{"rid", main}, {"key", "fresh"}})->value[0], nlohmann::json({{"a", 1}}));
  EXPECT_FALSE(app.call("plugin:store|merge", {{"rid", main}, {"key", "settings"}, {"value", "dark"}})->ok);
  EXPECT_EQ(app.call("plugin:store|get", {{"rid", main}, {"key", "settings"}})->value[0], both);
}

class FsPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    picked_ = app_.root() / "picked";
    fs::create_directories(picked_);
    std::ofstream(picked_ / "a.txt") << "abc";
    std::ofstream(app_.root() / "secret.txt") << "no";
    fs::create_directories(app_.root() / "picked2");
    std::ofstream(app_.root() / "picked2" / "b.txt") << "dropped";
    std::ofstream(app_.root() / "picked2" / "c.txt") << "no";
    fs::create_symlink(app_.root() / "secret.txt", picked_ / "link-out");
  }
  std::optional<testing::Answer> call(const char* command, const fs::path& path) {
    auto box = std::make_shared<testing::AnswerBox>();
    auto box_done = std::make_shared<std::promise<void>>();
    app_.handle().route(bridge::InvokeCall(command, nlohmann::json{{"path", path.string()}}, {}, app_.webview("main"),
                                           bridge::Origin::Local, [box, box_done](bridge::InvokeResponse r) {
                                             box->answer = testing::Answer{r.ok, nlohmann::json::parse(r.json)};
                                             box_done->set_value();
                                           }));
    box_done->get_future().wait();
    return box->answer;
  }
  TestApp app_{{}, {std::make_shared<FsPlugin>()}};
  fs::path picked_;
};

TEST_F(FsPluginTest, OnlyWhatTheUserChoseIsReachable) {
  EXPECT_EQ(call("plugin:fs|stat", picked_ / "a.txt")->value, "forbidden path: " + (picked_ / "a.txt").string());
  (*app_.handle().state<PickedPaths>())->add(picked_);

  auto stat = call("plugin:fs|stat", picked_ / "a.txt");
  ASSERT_TRUE(stat->ok);
  EXPECT_EQ(stat->value["size"], 3);
  EXPECT_EQ(stat->value["isFile"], true);
  EXPECT_EQ(call("plugin:fs|read_file", picked_ / "a.txt")->value, nlohmann::json::parse("[97,98,99]"));
  EXPECT_TRUE(call("plugin:fs|stat", picked_)->ok);

  // A file dropped on a window is chosen too.
  host::WindowEvent drop;
  drop.kind = host::WindowEvent::Kind::DragDrop;
  drop.paths = {(app_.root() / "picked2" / "b.txt").string()};
  app_.handle().window_event(*app_.handle().window("main"), drop);
  EXPECT_TRUE(call("plugin:fs|stat", app_.root() / "picked2" / "b.txt")->ok);
  EXPECT_FALSE(call("plugin:fs|stat", app_.root() / "picked2")->ok);

  for (const auto& outside : {app_.root() / "secret.txt", app_.root() / "picked2" / "c.txt", picked_ / "link-out",
                              picked_ / ".." / "secret.txt", fs::path("picked/a.txt")}) {
    SCOPED_TRACE(outside.string());
    auto answer = call("plugin:fs|read_file", outside);
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, "forbidden path: " + outside.string());
  }
}

TEST(OpenerPlugin, OpensOnlyTheSchemesOfItsScope) {
  std::vector<std::string> opened;
  TestApp app({}, {std::make_shared<OpenerPlugin>([&](const std::string& url) {
                opened.push_back(url);
                return true;
              })});
  for (const auto* url : {"https://example.org/help", "http://example.org", "mailto:support@example.org"}) {
    EXPECT_TRUE(app.call("plugin:opener|open_url", {{"url", url}})->ok) << url;
  }
  for (const auto* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.org", "-h", "HTTPS://x"}) {
    auto answer = app.call("plugin:opener|open_url", {{"url", url}});
    EXPECT_EQ(answer->value, std::string("Not allowed to open url ") + url);
  }
  EXPECT_EQ(app.call("plugin:opener|open_url", {{"url", "https://example.org"}}, "tray-panel")->value,
            "Command plugin:opener|open_url not allowed by ACL");
  EXPECT_EQ(opened.size(), 3u);
}

// A control character or white space would let xdg-open (or a browser) read one address as two.
TEST(OpenerPlugin, RefusesAddressesWithControlCharactersOrWhiteSpace) {
  std::vector<std::string> opened;
  TestApp app({}, {std::make_shared<OpenerPlugin>([&](const std::string& url) {
                opened.push_back(url);
                return true;
              })});
  struct Case {
    std::string url;
    bool openable;
  };
  const Case cases[] = {
      {"https://x\nfile:///etc", false},
      {"https://x\rfile:///etc", false},
      {"https://x\tfile:///etc", false},
      {std::string("https://x\0file:///etc", 21), false},
      {"https://x\x7f", false},
      {"https://x file:///etc", false},
      {"https://x\u00a0y", false},          // no-break space
      {"https://x\u2028y", false},          // line separator
      {"https://x\u3000y", false},          // ideographic space
      {"https://x\u0085y", false},          // next line (a C1 control)
      {"https://x\xffy", false},            // not UTF-8
      {"https://example.org/a%20b", true},  // escaped white space is fine
      {"https://example.org/caf\u00e9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_openable_url(c.url), c.openable);
    auto answer = app.call("plugin:opener|open_url", {{"url", c.url}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.openable) << answer->value;
    if (!c.openable) {
      EXPECT_EQ(answer->value, "invalid url: control characters and white space are not allowed");
    }
  }
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.org/a%20b", "https://example.org/caf\u00e9"}));
  // The handler every other caller goes through refuses them as well, before starting anything.
  EXPECT_FALSE(open_with_default_handler("https://x\nfile:///etc"));
  EXPECT_FALSE(open_with_default_handler(""));
}

TEST(OsAndPathPlugins, AnswerWithinTheirGrants) {
  TestApp app({}, {std::make_shared<OsPlugin>(), std::make_shared<PathPlugin>()});
  EXPECT_EQ(app.call("plugin:os|platform", nlohmann::json::object(), "tray-panel")->value, "linux");
  EXPECT_FALSE(app.call("plugin:os|locale", nlohmann::json::object(), "tray-panel")->ok);
  EXPECT_TRUE(app.call("plugin:os|locale", nlohmann::json::object(), "main")->ok);
  auto docs = app.call("plugin:path|resolve_directory", {{"directory", "Documents"}, {"path", "reports"}});
  ASSERT_TRUE(docs->ok);
  EXPECT_TRUE(docs->value.get<std::string>().ends_with("/reports"));
  EXPECT_EQ(app.call("plugin:path|resolve_directory", {{"directory", "AppConfig"}})->value,
            (app.root() / "config").string());
  EXPECT_EQ(app.call("plugin:path|basename", {{"path", "/a/b.txt"}})->value, "b.txt");
  EXPECT_EQ(app.call("plugin:path|join", {{"paths", {"/a", "b", "../c"}}})->value, "/a/c");
}

}  // namespace
}  // namespace quillmere::desktop::plugins

namespace quillmere::desktop::plugins {
namespace {

// Answers dialogs from a script, as a user would.
class ScriptedDialogs : public DialogBackend {
 public:
  std::vector<std::optional<std::vector<std::string>>> picks;
  std::optional<std::size_t> button;
  std::vector<PickOptions> asked;
  std::optional<std::vector<std::string>> pick(const PickOptions& options) override {
    asked.push_back(options);
    auto next = picks.front();
    picks.erase(picks.begin());
    return next;
  }
  std::optional<std::size_t> message(const MessageOptions&) override { return button; }
};

TEST(DialogPlugin, PickedFoldersBecomeReadableAndCancelAnswersNull) {
  auto dialogs = std::make_shared<ScriptedDialogs>();
  TestApp app({}, {std::make_shared<DialogPlugin>(dialogs), std::make_shared<FsPlugin>()});
  fs::create_directories(app.root() / "scan" / "inner");
  std::ofstream(app.root() / "scan" / "inner" / "f.bin") << "x";
  dialogs->picks = {std::vector<std::string>{(app.root() / "scan").string()}, std::nullopt};

  auto wait_call = [&](const char* command, const nlohmann::json& args, const char* label = "main") {
    auto done = std::make_shared<std::promise<testing::Answer>>();
    app.handle().route(bridge::InvokeCall(command, args, {}, app.webview(label), bridge::Origin::Local,
                                          [done](bridge::InvokeResponse r) {
                                            done->set_value({r.ok, nlohmann::json::parse(r.json)});
                                          }));
    return done->get_future().get();
  };
  auto file = (app.root() / "scan" / "inner" / "f.bin").string();
  EXPECT_FALSE(wait_call("plugin:fs|stat", {{"path", file}}).ok);
  auto picked = wait_call("plugin:dialog|open", {{"options", {{"directory", true}, {"multiple", true}}}});
  EXPECT_EQ(picked.value, nlohmann::json::array({(app.root() / "scan").string()}));
  EXPECT_TRUE(dialogs->asked[0].directory);
  EXPECT_TRUE(wait_call("plugin:fs|stat", {{"path", file}}).ok);
  EXPECT_EQ(wait_call("plugin:dialog|open", nlohmann::json::object()).value, nullptr);
  EXPECT_EQ(wait_call("plugin:dialog|open", nlohmann::json::object(), "tray-panel").value,
            "Command plugin:dialog|open not allowed by ACL");

  // A message box answers from the blocking pool, not the caller's thread.
  dialogs->button = 1;
  std::promise<std::pair<std::optional<std::size_t>, std::thread::id>> pressed;
  show_message(app.handle(), dialogs,
               {"Update", "A newer runtime is needed", MessageOptions::Kind::Warning, {"Update", "Exit"}},
               [&](std::optional<std::size_t> button) {
                 pressed.set_value({button, std::this_thread::get_id()});
               });
  auto [button, thread] = pressed.get_future().get();
  EXPECT_EQ(button, 1u);
  EXPECT_NE(thread, std::this_thread::get_id());
}

}  // namespace
}  // namespace quillmere::desktop::plugins

namespace quillmere::desktop::plugins {
namespace {

// A NUL would cut a path short where it meets the system ("settings.json\0x"
// opens settings.json, "/tmp\0/etc" names /tmp); every plugin that takes a
// path refuses one that holds a NUL before using it.
TEST(PluginPaths, APathWithANulCharacterIsRefused) {
  auto dialogs = std::make_shared<ScriptedDialogs>();
  TestApp app({}, {std::make_shared<FsPlugin>(), std::make_shared<StorePlugin>(), std::make_shared<PathPlugin>(),
                   std::make_shared<DialogPlugin>(dialogs)});
  const std::string root = app.root().string();
  struct Case {
    std::string command;
    std::string args;  // as the page sends them
    std::string key;
  };
  const std::vector<Case> cases = {
      {"plugin:fs|stat", R"({"path":")" + root + R"(\u0000/x"})", "path"},
      {"plugin:fs|read_file", R"({"path":")" + root + R"(/a\u0000"})", "path"},
      {"plugin:store|load", R"({"path":"settings.json\u0000x"})", "path"},
      {"plugin:store|get_store", R"({"path":"settings.json\u0000"})", "path"},
      {"plugin:path|basename", R"({"path":"/tmp\u0000/etc"})", "path"},
      {"plugin:path|join", R"({"paths":["/tmp","a\u0000b"]})", "paths"},
      {"plugin:path|resolve_directory", R"({"directory":"Documents","path":"r\u0000x"})", "path"},
      {"plugin:dialog|open", R"({"options":{"directory":true,"defaultPath":"/tmp\u0000/etc"}})", "options"},
  };
  for (const auto& c : cases) {
    auto done = std::make_shared<std::promise<bridge::InvokeResponse>>();
    app.handle().route(bridge::InvokeCall(c.command, nlohmann::json::parse(c.args), {}, app.webview("main"),
                                          bridge::Origin::Local,
                                          [done](bridge::InvokeResponse r) { done->set_value(std::move(r)); }));
    const auto answer = done->get_future().get();
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.json, nlohmann::json(path_with_nul_text(c.command, c.key)).dump()) << c.command;
  }
  EXPECT_TRUE(dialogs->asked.empty());
  EXPECT_FALSE(fs::exists(app.root() / "config" / "settings.json"));
}

}  // namespace
}  // namespace quillmere::desktop::plugins
