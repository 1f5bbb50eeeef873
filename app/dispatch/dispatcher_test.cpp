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
  // The first answer, waiting for it up to a few seconds.
  std::optional<InvokeResponse> first() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return !responses_.empty(); });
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
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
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

TEST(CommandTable, ModesAndNamesAreFixed) {
  std::size_t inline_count = 0, task_count = 0, pooled_count = 0;
  for (const CommandRow& row : command_table()) {
    EXPECT_EQ(find_command(row.name), &row);
    inline_count += row.mode == CommandMode::Inline;
    task_count += row.mode == CommandMode::Task;
    pooled_count += row.mode == CommandMode::PooledTask;
    // Every cancellation answers at once, on the dispatching thread.
    if (row.name.starts_with("cancel_")) {
      EXPECT_EQ(row.mode, CommandMode::Inline) << row.name;
    }
  }
  EXPECT_EQ(command_table().size(), 105u);
  EXPECT_EQ(inline_count, 34u);
  EXPECT_EQ(task_count, 8u);
  EXPECT_EQ(pooled_count, 63u);
  EXPECT_EQ(find_command("List_disks"), nullptr);
  EXPECT_EQ(find_command("list_disks "), nullptr);
  EXPECT_EQ(find_command(""), nullptr);
  EXPECT_EQ(find_command("list_disk"), nullptr);
}

TEST(CommandRegistry, AcceptsOnlyTableNamesOnce) {
  CommandRegistry registry;
  const auto body = [](CommandCall& call) { call.resolve_null(); };
  EXPECT_TRUE(registry.add("list_disks", body));
  EXPECT_FALSE(registry.add("list_disks", body));
  EXPECT_FALSE(registry.add("no_such_command", body));
  EXPECT_FALSE(registry.add("get_system_disk", nullptr));
  EXPECT_EQ(registry.registered_names(), std::vector<std::string_view>{"list_disks"});
}

TEST_F(DispatcherTest, UnknownAndUnregisteredNamesGetTheNotFoundRefusal) {
  registry_->add("list_disks", [](CommandCall& call) { call.resolve(std::string("disks")); });
  EXPECT_EQ(json::parse(call("list_disks").json), "disks");
  for (const std::string name : {"List_disks", "list_disks ", "", "get_system_disk"}) {
    EXPECT_EQ(rejection_of(call(name)), desktop::bridge::command_not_found_text(name)) << name;
  }
}

TEST_F(DispatcherTest, EveryModeAnswersExactlyOnce) {
  // An inline, a worker and a pooled command; each body tries to answer twice.
  for (const std::string name : {"cancel_analysis", "resident_open_panel", "list_history"}) {
    registry_->add(name, [](CommandCall& call) {
      EXPECT_TRUE(call.resolve(std::string("first")));
      EXPECT_FALSE(call.resolve(std::string("second")));
    });
    const InvokeResponse response = call(name);
    EXPECT_TRUE(response.ok) << name;
    EXPECT_EQ(json::parse(response.json), "first") << name;
  }
  // A body that lets its call go unanswered still leaves the page one answer.
  registry_->add("clear_history", [](CommandCall&) {});
  EXPECT_EQ(rejection_of(call("clear_history")), desktop::bridge::command_dropped_text("clear_history"));
}

TEST_F(DispatcherTest, ArgumentRefusalsHaveTheFrameworkTexts) {
  registry_->add("get_duplicate_file_groups", [](CommandCall& call) {
    auto scan_id = call.argument<std::uint64_t>("scanId");
    if (!scan_id) return (void)call.reject_text(scan_id.error());
    auto offset = call.argument<std::uint64_t>("offset");
    if (!offset) return (void)call.reject_text(offset.error());
    auto limit = call.argument<std::uint64_t>("limit");
    if (!limit) return (void)call.reject_text(limit.error());
    call.resolve(*scan_id + *offset + *limit);
  });
  registry_->add("analyze_path", [](CommandCall& call) {
    auto path = call.argument<std::optional<std::string>>("path");
    if (!path) return (void)call.reject_text(path.error());
    call.resolve(path->value_or("none"));
  });
  registry_->add("ai_explain", [](CommandCall& call) {
    auto channel = call.channel("onDelta");
    if (!channel) return (void)call.reject_text(channel.error());
    call.resolve_null();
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
      {"payload not an object", json::array({1, 2}),
       prefix + "command get_duplicate_file_groups missing required key scanId"},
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

  EXPECT_EQ(json::parse(call("analyze_path", json::object()).json), "none");
  EXPECT_EQ(json::parse(call("analyze_path", {{"path", nullptr}}).json), "none");
  EXPECT_EQ(json::parse(call("analyze_path", {{"path", "/srv"}}).json), "/srv");
  EXPECT_TRUE(rejection_of(call("analyze_path", {{"path", 5}}))
                  .get<std::string>()
                  .starts_with("invalid args `path` for command `analyze_path`: invalid type"));

  EXPECT_TRUE(call("ai_explain", {{"onDelta", "__CHANNEL__:7"}}).ok);
  EXPECT_TRUE(rejection_of(call("ai_explain", {{"onDelta", "plain text"}}))
                  .get<std::string>()
                  .starts_with("invalid args `onDelta` for command `ai_explain`: invalid channel value"));
}

TEST_F(DispatcherTest, CommandsWithoutPayloadParametersAcceptRawBytes) {
  registry_->add("list_disks", [](CommandCall& call) { call.resolve(std::vector<std::string>{}); });
  const InvokeResponse response = call_bytes("list_disks");
  EXPECT_TRUE(response.ok);
  EXPECT_EQ(json::parse(response.json), json::array());
}

struct Quota {};

TEST_F(DispatcherTest, MissingManagedStateIsRefusedByName) {
  registry_->add("ai_get_quota", [](CommandCall& call) {
    auto state = call.state<Quota>("state");
    if (!state) return (void)call.reject_text(state.error());
    call.resolve_null();
  });
  EXPECT_EQ(rejection_of(call("ai_get_quota")), "state not managed for field `state` on command `ai_get_quota`");
  app_.handle().manage(std::make_shared<Quota>());
  EXPECT_TRUE(call("ai_get_quota").ok);
}

TEST_F(DispatcherTest, ABodyThatThrowsBecomesTaskJoinFailed) {
  const auto throwing = [](CommandCall&) { throw std::runtime_error("worker broke"); };
  for (const std::string name : {"list_history", "resident_open_main", "memory_release_preferences"}) {
    registry_->add(name, throwing);
    EXPECT_EQ(rejection_of(call(name)),
              json::parse(R"({"code":"taskJoinFailed","details":{"operation":")" + name + R"("},"retryable":true})"))
        << name;
  }
  // A command that reports a failed job in its own way keeps that way.
  registry_->add("ai_get_settings", throwing,
                 [](CommandCall& call, const desktop::runtime::JoinError&) { call.reject_text("internal"); });
  EXPECT_EQ(rejection_of(call("ai_get_settings")), "internal");
}

}  // namespace
}  // namespace quillmere::app::dispatch
