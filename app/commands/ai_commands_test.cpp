#include "app/commands/ai_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include "app/commands/command_test_support.h"
#include "core/assistant/ai_test_service.h"
#include "core/assistant/assistant_test_support.h"
#include "test_support/log_capture.h"
#include "test_support/waiting.h"
#include "platform/host/clock_for_tests.h"

namespace quillmere::app::commands {
namespace {

using namespace std::chrono_literals;
using core::assistant::fake_service::AiTestService;
using core::assistant::fake_service::ScriptedAnswer;

constexpr const char* kRequest =
    R"({"language":"en-US","context":{"schemaVersion":2,"platform":"linux","title":"npm cache","description":"",)"
    R"("subject":{"module":"cleanup","impact":"Re-downloaded on the next install","bytes":4096,"itemCount":3,)"
    R"("requiresAppClose":false,"scan":{"ruleId":"dev.npm-cache","risk":"safe","status":"found","available":true,)"
    R"("selectable":true,"runningProcesses":[],"sources":[{"path":"/home/u/.npm/_cacache","bytes":4096,)"
    R"("fileCount":3,"modifiedAtMs":null,"blockReason":null}],"sourceCount":1,"sourcesTruncated":false}}}})";

struct AiCommandsTest : ::testing::Test {
  core::assistant::AssistantDataFolder folder;
  AiTestService service;
  testing::CommandHarness harness;
  platform::host::testing::ClockForTests time;

  AiCommandsTest() {
    auto services = std::make_shared<core::assistant::AssistantServices>(
        core::assistant::AssistantServices{.clock = time.clock(), .storage = folder.storage()});
    services->transport =
        core::assistant::make_curl_https_transport(services->clock.steady(), {.ca_file = service.certificate()});
    services->official = {};  // no official service in these tests
    register_ai_commands(harness.registry(), services);
  }

  testing::CommandText call(const std::string& name, const std::string& args = "{}") {
    return harness.call_text(name, args);
  }
  std::string explain_args(const std::string& id, int channel) {
    return R"({"id":")" + id + R"(","request":)" + kRequest + R"(,"metadata":null,"expectedMode":"custom",)" +
           R"("onDelta":"__CHANNEL__:)" + std::to_string(channel) + R"("})";
  }
  std::vector<nlohmann::json> channel_messages(int channel) {
    std::vector<nlohmann::json> out;
    for (auto& message : harness.app().drain("main")) {
      if (message.value("kind", "") == "channel" && message.value("id", 0) == channel) out.push_back(message);
    }
    return out;
  }
  void save_custom() {
    const auto saved =
        call("ai_save_settings", R"({"update":{"mode":"custom","freeConsent":false,"endpoint":")" + service.origin() +
                                     R"(/v1/","model":"m","apiKey":"sk-abc","reasoning":"default"}})");
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.text, R"({"schemaVersion":2,"mode":"custom","freeConsent":false,"freeAvailable":false,)"
                          R"("endpoint":")" +
                              service.origin() +
                              R"(/v1","model":"m","hasKey":true,"reasoning":"default","temperature":null,)"
                              R"("maxTokens":null})");
  }
};

TEST_F(AiCommandsTest, RefusesWithTheBareKindUntilThePreferenceIsRead) {
  const auto begin = call("ai_begin");
  EXPECT_FALSE(begin.ok);
  EXPECT_EQ(begin.text, R"("disabled")");
  EXPECT_EQ(call("ai_get_preferences").text, R"({"schemaVersion":1,"enabled":true})");
  EXPECT_TRUE(call("ai_begin").ok);
  EXPECT_EQ(call("ai_get_settings").text,
            R"({"schemaVersion":2,"mode":"free","freeConsent":false,"freeAvailable":false,"endpoint":"","model":"",)"
            R"("hasKey":false,"reasoning":"default","temperature":null,"maxTokens":null})");
  EXPECT_EQ(call("ai_get_configuration").text, R"({"configuration":null,"freeAvailable":false})");
  EXPECT_EQ(call("ai_list_local_models").text, "[]");
  const auto bad =
      call("ai_explain", R"({"id":"x","request":{"context":null},"expectedMode":"custom","onDelta":"__CHANNEL__:1"})");
  EXPECT_EQ(bad.text, R"("invalid args `request` for command `ai_explain`: missing field `language`")");
}

// The assistant's arguments are read as the page sends them: enumerations by their spelling
// alone, closed records refusing any other key, a record also by position; every refusal names
// the argument and carries the reader's words, before the assistant does anything.
TEST_F(AiCommandsTest, ArgumentsAreReadByTheirSpellingsAndKeysAndRefusedInTheReadersWords) {
  const auto explain_with = [&](const std::string& field, const std::string& value) {
    auto args = nlohmann::json::parse(explain_args("x", 1));
    args[field] = nlohmann::json::parse(value);
    return call("ai_explain", args.dump());
  };
  const auto with_context = [&](const std::function<void(nlohmann::json&)>& change) {
    auto request = nlohmann::json::parse(kRequest);
    change(request["context"]);
    return request.dump();
  };
  for (const auto* mode : {R"("custom")", R"({"custom":null})"}) {
    EXPECT_THAT(explain_with("expectedMode", mode).text, ::testing::Not(::testing::HasSubstr("invalid args"))) << mode;
  }
  EXPECT_THAT(explain_with("request", with_context([](auto& context) { context["platform"] = "unknown"; })).text,
              ::testing::Not(::testing::HasSubstr("invalid args")));
  const std::string eight_keys =
      "`mode`, `freeConsent`, `endpoint`, `model`, `apiKey`, `reasoning`, `temperature`, `maxTokens`";
  const std::string five_modules = "`cleanup`, `privacy`, `startup`, `systemOptimization`, `systemMaintenance`";
  const std::string metadata =
      R"({"installId":"i","appVersion":"1","locale":"en-US","distribution":"d","osVersion":"6","timezone":"UTC")";
  struct Case {
    std::string command;
    std::string key;
    testing::CommandText answer;
    std::string refusal;
  };
  const Case cases[] = {
      {"ai_explain", "expectedMode", explain_with("expectedMode", "1"),
       "invalid type: integer `1`, expected string or map"},
      {"ai_explain", "expectedMode", explain_with("expectedMode", R"("Custom")"),
       "unknown variant `Custom`, expected `free` or `custom`"},
      {"ai_explain", "expectedMode", explain_with("expectedMode", R"({"custom":null,"free":null})"),
       "invalid value: map, expected map with a single key"},
      {"ai_explain", "expectedMode", explain_with("expectedMode", R"({"custom":{}})"),
       "invalid type: map, expected unit"},
      {"ai_explain", "request", explain_with("request", with_context([](auto& context) { context["platform"] = 3; })),
       "invalid type: integer `3`, expected string or map"},
      {"ai_explain", "request", explain_with("request", with_context([](auto& context) { context["author"] = "me"; })),
       "unknown field `author`, expected one of `schemaVersion`, `platform`, `title`, `description`, `subject`"},
      {"ai_explain", "request",
       explain_with("request", with_context([](auto& context) { context.erase("description"); })),
       "missing field `description`"},
      {"ai_explain", "request",
       explain_with("request", with_context([](auto& context) { context["subject"]["module"] = "maintenance"; })),
       "unknown variant `maintenance`, expected one of " + five_modules},
      {"ai_explain", "request",
       explain_with("request", with_context([](auto& context) { context["subject"].erase("module"); })),
       "missing field `module`"},
      {"ai_explain", "request",
       explain_with("request", with_context([](auto& context) { context["subject"] = "cleanup"; })),
       "invalid type: string \"cleanup\", expected internally tagged enum AiSubject"},
      {"ai_save_settings", "update",
       call("ai_save_settings", R"({"update":{"schemaVersion":2,"mode":"free","freeConsent":false,"endpoint":"",)"
                                R"("model":"","reasoning":"default"}})"),
       "unknown field `schemaVersion`, expected one of " + eight_keys},
      {"ai_get_quota", "metadata", call("ai_get_quota", R"({"metadata":)" + metadata + R"(,"arch":"x64"}})"),
       "unknown field `arch`, expected one of `installId`, `appVersion`, `locale`, `distribution`, `osVersion`, "
       "`timezone`"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.answer.ok) << c.refusal;
    EXPECT_EQ(c.answer.text,
              nlohmann::json("invalid args `" + c.key + "` for command `" + c.command + "`: " + c.refusal).dump());
  }
  // The six keys of the metadata in another order are read: the refusal is the assistant's own.
  EXPECT_EQ(call("ai_get_quota", R"({"metadata":{"timezone":"UTC","osVersion":"6","distribution":"d",)"
                                 R"("locale":"en-US","appVersion":"1","installId":"i"}})")
                .text,
            R"("disabled")");
  // The update by position, in the order of its keys.
  const auto positional = call("ai_save_settings", R"({"update":["custom",false,")" + service.origin() +
                                                       R"(/v1/","m","sk-abc","default",null,null]})");
  ASSERT_TRUE(positional.ok) << positional.text;
  EXPECT_THAT(positional.text, ::testing::HasSubstr(R"("mode":"custom")"));
  EXPECT_THAT(positional.text, ::testing::HasSubstr(R"("hasKey":true)"));
}

TEST_F(AiCommandsTest, TheKeyIsNeverEchoedBackAfterSaving) {
  test_support::LogCapture log;
  save_custom();
  const auto configuration = call("ai_get_configuration");
  EXPECT_THAT(configuration.text, ::testing::Not(::testing::HasSubstr("sk-abc")));
  EXPECT_THAT(configuration.text, ::testing::HasSubstr(R"("apiKey":"")"));
  const auto plain =
      call("ai_save_settings", R"({"update":{"mode":"custom","freeConsent":false,)"
                               R"("endpoint":"http://example.com/v1","model":"m","reasoning":"default"}})");
  EXPECT_EQ(plain.text, R"("invalidConfiguration")");
  EXPECT_EQ(call("ai_delete_settings").text, "null");
  EXPECT_EQ(call("ai_delete_settings").text, "null");
  EXPECT_EQ(call("ai_save_settings", R"({"update":{"mode":"custom","freeConsent":false,"endpoint":")" +
                                         service.origin() + R"(/v1","model":"m","reasoning":"default"}})")
                .text,
            R"("notConfigured")");

  EXPECT_THAT(log.events("ai_configuration_saved"),
              ::testing::ElementsAre("ai_configuration_saved success=true reason=None",
                                     "ai_configuration_saved success=false reason=Some(InvalidConfiguration)",
                                     "ai_configuration_saved success=false reason=Some(NotConfigured)"));
  EXPECT_THAT(log.events("ai_editor_configuration_loaded"),
              ::testing::ElementsAre(::testing::MatchesRegex(
                  "ai_editor_configuration_loaded duration_ms=[0-9]+ success=true reason=None")));
  EXPECT_THAT(log.events("ai_configuration_deleted"),
              ::testing::ElementsAre("ai_configuration_deleted success=true reason=None",
                                     "ai_configuration_deleted success=true reason=None"));
  EXPECT_THAT(log.text(), ::testing::Not(::testing::HasSubstr("sk-abc")));

  folder.write("ai.json", R"({"schemaVersion":3})");
  EXPECT_EQ(call("ai_get_settings").text, R"("invalidConfiguration")");
  EXPECT_THAT(log.events("ai_configuration_read_failed"),
              ::testing::ElementsAre("ai_configuration_read_failed reason=InvalidConfiguration"));
}

// The array form of an update may stop before the temperature and the token limit, never before
// the key, which stands as null when the saved one is to be kept.
TEST_F(AiCommandsTest, AnUpdateArrayMayEndBeforeTheTemperatureAndTheTokenLimit) {
  const std::string head = R"(["custom",false,")" + service.origin() + R"(/v1/","m")";
  const std::string refused = "invalid args `update` for command `ai_save_settings`: ";
  struct Case {
    std::string update;
    std::string answer;
  };
  const std::vector<Case> cases{
      {head + R"(,"sk-abc","default"])", ""},
      {head + R"(,"sk-abc","default",0.5])", ""},
      {head + R"(,"default"])", refused + "invalid length 5, expected struct AiConfigurationUpdate with 8 elements"},
      {head + R"(,null,"default",null,null,1])", refused + "invalid length 9, expected fewer elements in array"},
      {head + R"(,null,"default",null,4096.0])", refused + "invalid type: floating point `4096.0`, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    const auto saved = call("ai_save_settings", R"({"update":)" + c.update + "}");
    if (c.answer.empty()) {
      EXPECT_TRUE(saved.ok) << saved.text;
    } else {
      EXPECT_EQ(saved.text, nlohmann::json(c.answer).dump());
    }
  }
}

TEST_F(AiCommandsTest, AnExplanationStreamsIntoTheChannelAndEnds) {
  ASSERT_TRUE(call("ai_get_preferences").ok);
  save_custom();
  service.set_script([](const auto&) {
    return ScriptedAnswer{.pieces = {AiTestService::text_chunk("Safe: "), AiTestService::text_chunk("regenerated."),
                                     AiTestService::stop_chunk(), AiTestService::done()},
                          .pause = 5ms};
  });
  const std::string id = nlohmann::json::parse(call("ai_begin").text).get<std::string>();
  const auto answer = call("ai_explain", explain_args(id, 7));
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text, R"({"promptTokens":12,"completionTokens":3})");
  const auto messages = channel_messages(7);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0]["message"].dump(), R"({"kind":"text","text":"Safe: "})");
  EXPECT_EQ(messages[1]["message"].dump(), R"({"kind":"text","text":"regenerated."})");
  EXPECT_TRUE(messages[2].value("end", false));
  // The reservation is gone: the same id again is refused.
  EXPECT_EQ(call("ai_explain", explain_args(id, 8)).text, R"("cancelled")");
}

TEST_F(AiCommandsTest, CancelMidStreamAnswersCancelled) {
  ASSERT_TRUE(call("ai_get_preferences").ok);
  save_custom();
  service.set_script([](const auto&) {
    return ScriptedAnswer{.pieces = {AiTestService::text_chunk("partial")}, .hang_after_pieces = true};
  });
  const std::string id = nlohmann::json::parse(call("ai_begin").text).get<std::string>();
  auto running = std::async(std::launch::async, [&] { return call("ai_explain", explain_args(id, 9)); });
  std::vector<nlohmann::json> seen;
  ASSERT_TRUE(test_support::wait_until([&] { return !(seen = channel_messages(9)).empty(); }));
  EXPECT_EQ(seen[0]["message"].dump(), R"({"kind":"text","text":"partial"})");
  EXPECT_EQ(call("ai_cancel", R"({"id":")" + id + R"("})").text, "null");
  const auto answer = running.get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, R"("cancelled")");
}

}  // namespace
}  // namespace quillmere::app::commands
