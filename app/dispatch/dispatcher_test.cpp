#include "app/dispatch/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <thread>

#include "desktop/bridge/invoke.h"
#include "desktop/testdata/test_app.h"
#include "test_support/waiting.h"

namespace quillmere::app::dispatch {
namespace {

using desktop::bridge::InvokeCall;
using desktop::bridge::InvokeResponse;
using nlohmann::json;

// Collects the answers of one call from whatever thread gives them.
class Answers {
 public:
  std::function<void(InvokeResponse)> sink() {
    return [this](InvokeResponse response) {
      std::lock_guard lock(mutex_);
      responses_.push_back(std::move(response));
      cv_.notify_all();
    };
  }
  // The first answer, waiting for it up to the run's patience.
  std::optional<InvokeResponse> first() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, test_support::patience(), [&] { return !responses_.empty(); });
    if (responses_.empty()) return std::nullopt;
    return responses_.front();
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return responses_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<InvokeResponse> responses_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  DispatcherTest() : app_(make_invoke_handler(registry_)) {}

  // Routes one call and waits for its single answer.
  InvokeResponse call(std::string name, const json& args = json::object()) {
    Answers answers;
    app_.handle().route(
        InvokeCall(name, args, {}, app_.webview("main"), desktop::bridge::Origin::Local, answers.sink()));
    auto response = answers.first();
    // A late second answer would show up within this pause.
    test_support::leave_time_for_what_must_not_happen();
    EXPECT_EQ(answers.count(), 1u) << name;
    return response.value_or(InvokeResponse{false, "\"no answer\""});
  }

  InvokeResponse call_bytes(std::string name) {
    Answers answers;
    app_.handle().route(InvokeCall(name, std::vector<std::uint8_t>{1, 2, 3}, {}, app_.webview("main"),
                                   desktop::bridge::Origin::Local, answers.sink()));
    auto response = answers.first();
    EXPECT_EQ(answers.count(), 1u) << name;
    return response.value_or(InvokeResponse{false, "\"no answer\""});
  }

  static json rejection_of(const InvokeResponse& response) {
    EXPECT_FALSE(response.ok) << response.json;
    return json::parse(response.json);
  }

  std::shared_ptr<CommandRegistry> registry_ = std::make_shared<CommandRegistry>();
  desktop::testing::TestApp app_;
};

// Commands of this test's own; a registry only ever sees declarations.
using M = CommandMode;
using R = Rejection;
constexpr Command<NoArguments, std::string> kListDisks{{"list_disks", "disk", M::PooledTask, R::CommandError}};
constexpr Command<NoArguments, std::string> kGetSystemDisk{{"get_system_disk", "disk", M::PooledTask, R::CommandError}};
constexpr Command<NoArguments, std::string> kInline{{"cancel_analysis", "analysis", M::Inline, R::Never}};
constexpr Command<NoArguments, std::string> kTask{{"resident_open_panel", "resident", M::Task, R::CommandError}};
constexpr Command<NoArguments, std::string> kPooled{{"list_history", "history", M::PooledTask, R::CommandError}};
constexpr Command<NoArguments, void> kClearHistory{{"clear_history", "history", M::PooledTask, R::CommandError}};
constexpr Command<NoArguments, void> kResidentOpenMain{{"resident_open_main", "resident", M::Task, R::CommandError}};
constexpr Command<NoArguments, void> kMemoryPreferences{
    {"memory_release_preferences", "resident", M::Inline, R::CommandError}};
constexpr Command<NoArguments, void> kAiGetSettings{{"ai_get_settings", "ai", M::PooledTask, R::AiCode}};
constexpr Command<NoArguments, void> kAiGetQuota{{"ai_get_quota", "ai", M::Task, R::AiCode}};
constexpr Command<NoArguments, void> kAiExplain{{"ai_explain", "ai", M::PooledTask, R::AiCode}};

struct GroupsArguments {
  std::uint64_t scan_id = 0;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;
};
struct PathArguments {
  std::optional<std::string> path;
  std::uint32_t depth = 3;
};

}  // namespace
}  // namespace quillmere::app::dispatch

namespace quillmere::base::json {
template <>
struct Record<app::dispatch::GroupsArguments> {
  using T = app::dispatch::GroupsArguments;
  static constexpr std::string_view name = "GroupsArguments";
  static constexpr auto fields =
      field_list(field("scanId", &T::scan_id), field("offset", &T::offset), field("limit", &T::limit));
};
template <>
struct Record<app::dispatch::PathArguments> {
  using T = app::dispatch::PathArguments;
  static constexpr std::string_view name = "PathArguments";
  static constexpr auto fields = field_list(field("path", &T::path), field("depth", &T::depth, defaulted));
};
}  // namespace quillmere::base::json

namespace quillmere::app::dispatch {
namespace {

constexpr Command<GroupsArguments, std::uint64_t> kGroups{
    {"get_duplicate_file_groups", "duplicate_files", M::PooledTask, R::CommandError}};
constexpr Command<PathArguments, std::string> kAnalyzePath{
    {"analyze_path", "analysis", M::PooledTask, R::CommandError}};

TEST(CommandRegistry, TakesEachCommandOnce) {
  CommandRegistry registry;
  const auto body = [](CommandCall&, NoArguments) { return std::string("disks"); };
  EXPECT_TRUE(registry.add(kListDisks, body));
  EXPECT_FALSE(registry.add(kListDisks, body));
  EXPECT_EQ(registry.registered_names(), std::vector<std::string_view>{"list_disks"});
}

TEST_F(DispatcherTest, UnknownAndUnregisteredNamesGetTheNotFoundRefusal) {
  registry_->add(kListDisks, [](CommandCall&, NoArguments) { return std::string("disks"); });
  EXPECT_EQ(json::parse(call("list_disks").json), "disks");
  for (const std::string name : {"List_disks", "list_disks ", "", "get_system_disk"}) {
    EXPECT_EQ(rejection_of(call(name)), desktop::bridge::command_not_found_text(name)) << name;
  }
}

TEST_F(DispatcherTest, EveryModeAnswersExactlyOnce) {
  // An inline, a worker and a pooled command; each body tries to answer twice.
  const auto twice = [](CommandCall& call, NoArguments) {
    EXPECT_TRUE(call.resolve(std::string("first")));
    return std::string("second");
  };
  for (const Command<NoArguments, std::string>* command : {&kInline, &kTask, &kPooled}) {
    registry_->add(*command, twice);
    const std::string name(command->row.name);
    const InvokeResponse response = call(name);
    EXPECT_TRUE(response.ok) << name;
    EXPECT_EQ(json::parse(response.json), "first") << name;
  }
  // A body without an answer that answered by itself is not answered again with null.
  registry_->add(kClearHistory, [](CommandCall& call, NoArguments) { call.resolve(std::string("own")); });
  EXPECT_EQ(json::parse(call("clear_history").json), "own");
}

TEST_F(DispatcherTest, ArgumentRefusalsHaveTheFrameworkTexts) {
  registry_->add(kGroups, [](CommandCall&, GroupsArguments args) { return args.scan_id + args.offset + args.limit; });
  registry_->add(kAnalyzePath, [](CommandCall&, PathArguments args) {
    return args.path.value_or("none") + ":" + std::to_string(args.depth);
  });
  registry_->add(kAiExplain, [](CommandCall& call, NoArguments) -> Outcome<void> {
    auto channel = call.channel("onDelta");
    if (!channel) return refused_text(std::move(channel.error().text));
    return {};
  });

  const std::string groups = "get_duplicate_file_groups";
  const std::string prefix = "invalid args `scanId` for command `get_duplicate_file_groups`: ";
  struct Case {
    const char* what;
    json args;
    std::string expected_start;  // the refusal begins with this text; empty when accepted
  };
  const std::vector<Case> cases = {
      {"accepted, extra member ignored", {{"scanId", 1}, {"offset", 2}, {"limit", 3}, {"extra", true}}, ""},
      {"missing limit",
       {{"scanId", 1}, {"offset", 2}},
       "invalid args `limit` for command `get_duplicate_file_groups`: command get_duplicate_file_groups missing "
       "required key limit"},
      {"snake case key",
       {{"scan_id", 1}, {"offset", 2}, {"limit", 3}},
       prefix + "command get_duplicate_file_groups missing required key scanId"},
      {"fraction", {{"scanId", 1.5}, {"offset", 2}, {"limit", 3}}, prefix + "invalid type"},
      {"negative", {{"scanId", -1}, {"offset", 2}, {"limit", 3}}, prefix + "invalid value"},
      {"text", {{"scanId", "100"}, {"offset", 2}, {"limit", 3}}, prefix + "invalid type"},
      // An array is refused as what it is, not read as a call that left its arguments out.
      {"payload not an object", json::array({1, 2}),
       "invalid args for command `get_duplicate_file_groups`: invalid type: sequence, expected a map"},
  };
  for (const Case& c : cases) {
    const InvokeResponse response = call(groups, c.args);
    if (c.expected_start.empty()) {
      EXPECT_TRUE(response.ok) << c.what;
      EXPECT_EQ(json::parse(response.json), 6) << c.what;
    } else {
      const json refusal = rejection_of(response);
      ASSERT_TRUE(refusal.is_string()) << c.what;
      EXPECT_TRUE(refusal.get<std::string>().starts_with(c.expected_start)) << c.what << ": " << refusal;
    }
  }
  EXPECT_EQ(rejection_of(call_bytes(groups)),
            prefix +
                "command get_duplicate_file_groups expected a value for key scanId but the IPC call used a "
                "bytes payload");

  EXPECT_EQ(json::parse(call("analyze_path", json::object()).json), "none:3");
  EXPECT_EQ(json::parse(call("analyze_path", {{"path", nullptr}, {"depth", 1}}).json), "none:1");
  EXPECT_EQ(json::parse(call("analyze_path", {{"path", "/srv"}}).json), "/srv:3");
  EXPECT_EQ(rejection_of(call("analyze_path", {{"depth", nullptr}})),
            "invalid args `depth` for command `analyze_path`: invalid type: null, expected u32");
  EXPECT_TRUE(rejection_of(call("analyze_path", {{"path", 5}}))
                  .get<std::string>()
                  .starts_with("invalid args `path` for command `analyze_path`: invalid type"));

  EXPECT_TRUE(call("ai_explain", {{"onDelta", "__CHANNEL__:7"}}).ok);
  EXPECT_TRUE(rejection_of(call("ai_explain", {{"onDelta", "plain text"}}))
                  .get<std::string>()
                  .starts_with("invalid args `onDelta` for command `ai_explain`: invalid channel value"));
}

TEST_F(DispatcherTest, CommandsWithoutPayloadParametersAcceptRawBytes) {
  registry_->add(kListDisks, [](CommandCall&, NoArguments) { return std::string("disks"); });
  const InvokeResponse response = call_bytes("list_disks");
  EXPECT_TRUE(response.ok);
  EXPECT_EQ(json::parse(response.json), "disks");
}

struct Quota {};

TEST_F(DispatcherTest, MissingManagedStateIsRefusedByName) {
  registry_->add(kAiGetQuota, [](CommandCall& call, NoArguments) -> Outcome<void> {
    auto state = call.state<Quota>("state");
    if (!state) return refused_text(std::move(state.error().text));
    return {};
  });
  EXPECT_EQ(rejection_of(call("ai_get_quota")), "state not managed for field `state` on command `ai_get_quota`");
  app_.handle().manage(std::make_shared<Quota>());
  EXPECT_TRUE(call("ai_get_quota").ok);
}

TEST_F(DispatcherTest, ABodyThatThrowsBecomesTaskJoinFailed) {
  const auto throwing = [](CommandCall&, NoArguments) { throw std::runtime_error("worker broke"); };
  for (const Command<NoArguments, void>* command : {&kClearHistory, &kResidentOpenMain, &kMemoryPreferences}) {
    registry_->add(*command, throwing);
    const std::string name(command->row.name);
    EXPECT_EQ(rejection_of(call(name)),
              json::parse(R"({"code":"taskJoinFailed","details":{"operation":")" + name + R"("},"retryable":true})"))
        << name;
  }
  // A command that reports a failed job in its own way keeps that way.
  registry_->add(kAiGetSettings, throwing,
                 [](CommandCall& call, const desktop::runtime::JoinError&) { call.reject_text("internal"); });
  EXPECT_EQ(rejection_of(call("ai_get_settings")), "internal");
}

}  // namespace
}  // namespace quillmere::app::dispatch
