#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "desktop/bridge/arguments.h"
#include "desktop/bridge/channel.h"
#include "desktop/bridge/events.h"
#include "desktop/testdata/test_app.h"

namespace quillmere::desktop::bridge {
namespace {

using testing::AnswerBox;
using testing::TestApp;

// A handler with one command per way of answering.
bool test_handler(const host::AppHandle&, InvokeCall call) {
  if (call.command() == "answer_twice") {
    call.resolve(nlohmann::json("first"));
    call.resolve(nlohmann::json("second"));
    call.reject_text("third");
    return true;
  }
  if (call.command() == "take_and_drop") return true;
  // File names need not be well-formed UTF-8.
  if (call.command() == "answer_raw_name") return call.resolve(nlohmann::json("old\xff.log")), true;
  if (call.command() == "answer_later") {
    std::thread([call = std::move(call)]() mutable { call.resolve(nlohmann::json(7)); }).join();
    return true;
  }
  return false;  // declines everything else, dropping the call
}

TEST(CommandBridge, EveryCallIsAnsweredExactlyOnce) {
  TestApp app(test_handler);
  struct Case {
    const char* command;
    bool ok;
    nlohmann::json value;
  };
  const Case cases[] = {
      {"answer_twice", true, "first"},
      {"answer_later", true, 7},
      {"take_and_drop", false, "command take_and_drop ended without an answer"},
      {"unknown_command", false, "command unknown_command not found"},
      {"answer_raw_name", true, "old\uFFFD.log"},
      // A command name from the request path may carry any bytes.
      {"unknown\xff", false, "command unknown\uFFFD not found"},
      {"plugin:nosuchgroup|\xff", false, "Command plugin:nosuchgroup|\uFFFD not allowed by ACL"},
      {"plugin:nosuchgroup|thing", false, "Command plugin:nosuchgroup|thing not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto box = std::make_shared<AnswerBox>();
    app.handle().route(app.make_call(c.command, nlohmann::json::object(), "main", box));
    EXPECT_EQ(box->count, 1);
    ASSERT_TRUE(box->answer);
    EXPECT_EQ(box->answer->ok, c.ok);
    EXPECT_EQ(box->answer->value, c.value);
  }
}

TEST(CommandBridge, ProgramCommandsFromAnyOtherOriginNeverReachTheHandler) {
  bool reached = false;
  TestApp app([&](const host::AppHandle&, InvokeCall call) {
    reached = true;
    return call.resolve(nlohmann::json(nullptr)), true;
  });
  auto answer = app.call("monitoring_get_reading", nlohmann::json::object(), "main", Origin::Remote);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  EXPECT_FALSE(reached);
  // The same command from our own page in any window reaches it without a permission check.
  for (const auto* label : {"main", "memory-settings", "tray-panel"}) {
    EXPECT_TRUE(app.call("monitoring_get_reading", nlohmann::json::object(), label)->ok);
  }
}

TEST(ArgumentReading, RejectionTexts) {
  const ValueReader<std::uint64_t> u64 = read_u64;
  const ValueReader<std::string> text = read_string;
  auto sink = [](InvokeResponse) {};
  auto view = std::make_shared<Webview>("main", "main");
  auto json_call = [&](const char* args) {
    return InvokeCall("scan", nlohmann::json::parse(args), {}, view, Origin::Local, sink);
  };
  struct Case {
    const char* args;
    const char* expected;
  };
  const Case u64_cases[] = {
      {R"({})", "invalid args `minimumBytes` for command `scan`: command scan missing required key minimumBytes"},
      {R"({"minimum_bytes":1})",
       "invalid args `minimumBytes` for command `scan`: command scan missing required key minimumBytes"},
      {R"([1])", "invalid args `minimumBytes` for command `scan`: command scan missing required key minimumBytes"},
      {R"({"minimumBytes":-1})",
       "invalid args `minimumBytes` for command `scan`: invalid value: integer `-1`, expected u64"},
      {R"({"minimumBytes":1.5})",
       "invalid args `minimumBytes` for command `scan`: invalid type: floating point `1.5`, expected u64"},
      {R"({"minimumBytes":"5"})",
       "invalid args `minimumBytes` for command `scan`: invalid type: string \"5\", expected u64"},
  };
  for (const auto& c : u64_cases) {
    SCOPED_TRACE(c.args);
    auto call = json_call(c.args);
    auto value = read_argument(call, "minimumBytes", u64);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message, c.expected);
    call.resolve(nlohmann::json(nullptr));
  }

  // A repeated key keeps its last value; an optional member that is null or absent is none.
  auto call = json_call(R"({"scanId":"a","scanId":"b","limit":null})");
  EXPECT_EQ(*read_argument(call, "scanId", text), "b");
  EXPECT_EQ(*read_optional_argument(call, "limit", u64), std::nullopt);
  EXPECT_EQ(*read_optional_argument(call, "offset", u64), std::nullopt);
  call.resolve(nlohmann::json(nullptr));

  InvokeCall bytes("stage", std::vector<std::uint8_t>{1, 2, 3}, {}, view, Origin::Local, sink);
  EXPECT_EQ(read_argument(bytes, "token", text).error().message,
            "invalid args `token` for command `stage`: command stage expected a value for key token but the IPC "
            "call used a bytes payload");
  EXPECT_FALSE(read_optional_argument(bytes, "token", text));
  bytes.resolve(nlohmann::json(nullptr));

  for (const auto* args : {R"({"onDelta":"__CHANNEL__:x"})", R"({"onDelta":5})", R"({"onDelta":"__CHANNEL__:-1"})"}) {
    SCOPED_TRACE(args);
    auto channel_call = json_call(args);
    auto channel = read_channel(channel_call, "onDelta");
    ASSERT_FALSE(channel);
    EXPECT_TRUE(
        channel.error().message.starts_with("invalid args `onDelta` for command `scan`: invalid channel value"));
    channel_call.resolve(nlohmann::json(nullptr));
  }
}

TEST(Channels, MessagesArriveNumberedInOrderAndEnd) {
  TestApp app;
  auto view = app.webview("main");
  {
    Channel channel(view, 4);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&] {
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(channel.send(nlohmann::json(i)));
      });
    }
    for (auto& s : senders) s.join();
    // Dropping the last copy ends the stream.
  }
  auto messages = app.drain("main");
  ASSERT_EQ(messages.size(), 201u);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i]["id"], 4);
    EXPECT_EQ(messages[i]["index"], i);
  }
  EXPECT_EQ(messages.back()["end"], true);
  EXPECT_FALSE(messages.front().contains("end"));
}

TEST(Channels, SendingFailsOnceThePageIsGone) {
  TestApp app;
  auto view = app.webview("main");
  auto generation = view->connect();
  Channel channel(view, 1);
  ASSERT_TRUE(channel.send(nlohmann::json("before")));
  view->disconnect(generation);
  EXPECT_EQ(channel.send(nlohmann::json("after")), std::unexpected(ChannelFailure::pageGone));
  // A new page in the same window does not revive the old page's channel.
  view->connect();
  EXPECT_EQ(channel.send(nlohmann::json("after reload")), std::unexpected(ChannelFailure::ended));
  EXPECT_TRUE(app.drain("main").empty());

  Channel ended(view, 2);
  ASSERT_TRUE(ended.end());
  EXPECT_EQ(ended.send(nlohmann::json(1)), std::unexpected(ChannelFailure::ended));
}

TEST(Events, ReachListeningPagesOnlyAndOneLabelWithEmitTo) {
  TestApp app;
  ASSERT_TRUE(app.call("plugin:event|listen", {{"event", "scan-progress"}}, "main")->ok);
  ASSERT_TRUE(app.call("plugin:event|listen", {{"event", "scan-progress"}}, "tray-panel")->ok);
  std::vector<std::string> heard;
  auto id = app.handle().listen_any("scan-progress",
                                    [&](const std::string&, const std::string& payload) { heard.push_back(payload); });

  ASSERT_TRUE(app.handle().emit("scan-progress", {{"done", 1}}));
  EXPECT_EQ(app.drain("main").size(), 1u);
  EXPECT_EQ(app.drain("tray-panel").size(), 1u);
  EXPECT_TRUE(app.drain("memory-settings").empty());

  ASSERT_TRUE(app.handle().emit_to("tray-panel", "scan-progress", 2));
  EXPECT_TRUE(app.drain("main").empty());
  auto to_panel = app.drain("tray-panel");
  ASSERT_EQ(to_panel.size(), 1u);
  EXPECT_EQ(to_panel[0], (nlohmann::json{{"kind", "event"}, {"event", "scan-progress"}, {"payload", 2}}));
  // A payload naming a file with ill-formed bytes still arrives.
  ASSERT_TRUE(app.handle().emit_to("tray-panel", "scan-progress", "/tmp/a\xff"));
  EXPECT_EQ(app.drain("tray-panel").at(0)["payload"], "/tmp/a\uFFFD");

  // A page's own emit goes to the pages and to the back end's listeners.
  ASSERT_TRUE(app.call("plugin:event|emit", {{"event", "scan-progress"}, {"payload", "page"}}, "memory-settings")->ok);
  EXPECT_EQ(app.drain("main").size(), 1u);
  EXPECT_EQ(heard, (std::vector<std::string>{R"({"done":1})", R"("page")"}));

  // After unlisten the page hears nothing more.
  auto listener = app.call("plugin:event|listen", {{"event", "other"}}, "main");
  ASSERT_TRUE(app.call("plugin:event|unlisten", {{"event", "other"}, {"eventId", listener->value}}, "main")->ok);
  ASSERT_TRUE(app.handle().emit("other", nullptr));
  EXPECT_TRUE(app.drain("main").empty());
  app.handle().unlisten(id);
}

TEST(Events, NameCheck) {
  for (const auto* ok : {"scan-progress", "store://change", "a_b/C:9"}) EXPECT_TRUE(is_valid_event_name(ok)) << ok;
  for (const auto* bad : {"", "has space", "dot.ted", "emoji\xF0\x9F\x98\x80", "semi;colon"}) {
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
  }
  TestApp app;
  EXPECT_EQ(app.handle().emit("bad name", nullptr).error().diagnostic, invalid_event_name_text("bad name"));
  EXPECT_FALSE(app.call("plugin:event|emit", {{"event", "bad name"}})->ok);
  EXPECT_FALSE(app.call("plugin:event|listen", {{"event", "bad.name"}})->ok);
}

TEST(WindowCommands, ActOnTheCallingWindowOnly) {
  TestApp app;
  EXPECT_TRUE(app.call("plugin:window|close", {{"label", "memory-settings"}}, "memory-settings")->ok);
  EXPECT_EQ(app.handle().window("memory-settings"), nullptr);
  EXPECT_TRUE(app.call("plugin:window|close", {{"label", "main"}}, "main")->ok) << "naming itself is fine";
  TestApp second;
  // memory-settings may close and show windows, but only itself.
  auto answer = second.call("plugin:window|close", {{"label", "main"}}, "memory-settings");
  EXPECT_EQ(answer->value, "a window command may act only on the calling window");
  EXPECT_NE(second.handle().window("main"), nullptr);
  EXPECT_EQ(second.call("plugin:window|is_visible", {{"label", "main"}}, "tray-panel")->ok, false);
}

TEST(Resources, ClosedByIdFromTheOwningPageOnly) {
  struct Counted : Resource {
    int* closes;
    explicit Counted(int* c) : closes(c) {}
    void close() override { ++*closes; }
  };
  TestApp app;
  int closes = 0;
  auto rid = app.webview("main")->resources().add(std::make_shared<Counted>(&closes));
  EXPECT_NE(app.webview("main")->resources().get<Counted>(rid), nullptr);
  EXPECT_FALSE(app.call("plugin:resources|close", {{"rid", rid}}, "tray-panel")->ok);
  EXPECT_TRUE(app.call("plugin:resources|close", {{"rid", rid}}, "main")->ok);
  EXPECT_FALSE(app.call("plugin:resources|close", {{"rid", rid}}, "main")->ok);
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace quillmere::desktop::bridge
