#include "app/commands/app_update_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/commands/command_test_support.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/waiting.h"

namespace quillmere::app::commands {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<desktop::updater::Update> offered(std::string version, std::string raw_json) {
  auto update = std::make_shared<desktop::updater::Update>();
  update->current_version = "1.0.0";
  update->version = std::move(version);
  update->notes = "Faster scans.";
  update->raw_json = std::move(raw_json);
  return update;
}

// A scripted update service: each check takes the next answer, after an optional pause.
class AppUpdateCommands : public ::testing::Test {
 protected:
  AppUpdateCommands() {
    state_ = std::make_shared<AppUpdateState>(
        harness_.app().time().clock(),
        [this](const std::map<std::string, std::string>& headers) {
          const std::size_t check = ++checks_;
          last_headers_ = headers;
          // A held service answers only once the test lets it.
          if (held_.valid()) held_.wait();
          return answers_.empty() ? AppUpdateCheckResult(nullptr) : answers_[std::min(check - 1, answers_.size() - 1)];
        },
        [] {
          return std::map<std::string, std::string>{{"x-quillmere-locale", "en-US"}};
        });
    register_app_update_commands(harness_.registry(), harness_.app().time().clock(), state_);
  }

  testing::CommandText acquire(bool refresh, std::string_view label = "main") {
    return harness_.call_text("acquire_app_update", refresh ? R"({"refresh":true})" : R"({"refresh":false})", label);
  }

  testing::CommandHarness harness_;
  std::shared_ptr<AppUpdateState> state_;
  std::vector<AppUpdateCheckResult> answers_;
  std::atomic<std::size_t> checks_ = 0;
  std::map<std::string, std::string> last_headers_;
  std::shared_future<void> held_;
};

TEST_F(AppUpdateCommands, AFreshCheckHandsTheUpdateToTheMainWindowAndACachedOneReusesIt) {
  answers_ = {offered("2.0.0", R"({"version":"2.0.0","pub_date":"2026-12-01T00:00:00Z","extra":[1]})")};
  test_support::LogCapture logs;
  EXPECT_EQ(harness_.call_text("get_app_update_notice", "{}").text,
            R"({"schemaVersion":1,"revision":0,"version":null,"checked":false})");

  const auto first = acquire(true);
  ASSERT_TRUE(first.ok) << first.text;
  const std::string expected_tail =
      R"(,"currentVersion":"1.0.0","version":"2.0.0","date":"2026-12-01T00:00:00Z","body":"Faster scans.",)"
      R"("rawJson":{"extra":[1],"pub_date":"2026-12-01T00:00:00Z","version":"2.0.0"}}})";
  EXPECT_TRUE(first.text.starts_with(R"({"schemaVersion":1,"update":{"rid":)")) << first.text;
  EXPECT_TRUE(first.text.ends_with(expected_tail)) << first.text;
  EXPECT_EQ(last_headers_.at("x-quillmere-locale"), "en-US");
  EXPECT_EQ(harness_.call_text("get_app_update_notice", "{}").text,
            R"({"schemaVersion":1,"revision":1,"version":"2.0.0","checked":true})");

  // The last success, at once and without asking the service, under a new resource.
  const auto cached = acquire(false);
  ASSERT_TRUE(cached.ok) << cached.text;
  EXPECT_EQ(checks_, 1u);
  EXPECT_NE(cached.text, first.text);
  EXPECT_TRUE(cached.text.ends_with(expected_tail)) << cached.text;
  EXPECT_EQ(logs.events("app_update_resource_acquired").size(), 2u);
  EXPECT_EQ(logs.events("app_update_resource_acquired")[1], "app_update_resource_acquired source=Cached version=2.0.0");
}

TEST_F(AppUpdateCommands, OnlyTheMainWindowMayAcquireAndAFailureKeepsTheNotice) {
  const auto tray = acquire(true, "tray-panel");
  EXPECT_FALSE(tray.ok);
  EXPECT_EQ(tray.text, R"("update_actions_require_main_window")");
  EXPECT_EQ(checks_, 0u);

  answers_ = {offered("2.0.0", R"({"version":"2.0.0","pub_date":7})"),
              std::unexpected(desktop::updater::update_failure("the update service answered 503"))};
  const auto found = acquire(true);
  ASSERT_TRUE(found.ok) << found.text;
  EXPECT_NE(found.text.find(R"("date":null)"), std::string::npos) << found.text;
  test_support::LogCapture logs;
  const auto failed = acquire(true);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, R"("the update service answered 503")");
  ASSERT_EQ(logs.events("app_update_check_failed").size(), 1u);
  EXPECT_NE(logs.events("app_update_check_failed")[0].find(
                "error=the update service answered 503 retained_notice=true failures=1 retry_secs=60"),
            std::string::npos)
      << logs.events("app_update_check_failed")[0];
  EXPECT_TRUE(logs.events("app_update_resource_acquired").empty());
  EXPECT_EQ(harness_.call_text("get_app_update_notice", "{}").text,
            R"({"schemaVersion":1,"revision":1,"version":"2.0.0","checked":true})");

  const auto no_update = AppUpdateCheckResult(nullptr);
  answers_ = {no_update};
  checks_ = 0;
  const auto none = acquire(true);
  EXPECT_EQ(none.text, R"({"schemaVersion":1,"update":null})");
}

TEST_F(AppUpdateCommands, ConcurrentManualChecksShareOneRequest) {
  answers_ = {offered("2.0.0", R"({"version":"2.0.0"})")};
  std::promise<void> release;
  held_ = release.get_future().share();
  test_support::LogCapture logs;
  auto first = std::async(std::launch::async, [&] { return acquire(true); });
  // The second asks while the held service keeps the first's request open, and the service
  // answers only once the second has said it waits for that request.
  EXPECT_TRUE(test_support::wait_until([&] { return checks_ > 0; }));
  auto second = std::async(std::launch::async, [&] { return acquire(true); });
  EXPECT_TRUE(logs.wait_for([](const test_support::CapturedLine& line) {
    return line.message == "app_update_check_waiting source=Manual request_id=1";
  }));
  release.set_value();
  EXPECT_TRUE(first.get().ok);
  EXPECT_TRUE(second.get().ok);
  EXPECT_EQ(checks_, 1u);
  ASSERT_EQ(logs.events("app_update_check_shared").size(), 1u);
  EXPECT_EQ(logs.events("app_update_check_shared")[0], "app_update_check_shared source=Manual request_id=1");
}

TEST_F(AppUpdateCommands, ACheckPastItsTimeLimitFailsAsATimeOutAndTheNextOneWaitsForItsEnd) {
  answers_ = {offered("2.0.0", R"({"version":"2.0.0"})")};
  std::promise<void> release;
  held_ = release.get_future().share();
  // The held service never answers while the command waits: only the time limit ends the wait.
  state_->check_timeout = 0ms;
  test_support::LogCapture logs;
  const auto timed_out = acquire(true);
  EXPECT_FALSE(timed_out.ok);
  EXPECT_EQ(timed_out.text, R"("update_check_timeout")");
  ASSERT_EQ(logs.events("app_update_check_failed").size(), 1u);
  EXPECT_NE(logs.events("app_update_check_failed")[0].find(
                "error=update_check_timeout retained_notice=false failures=1 retry_secs=60"),
            std::string::npos)
      << logs.events("app_update_check_failed")[0];
  EXPECT_EQ(harness_.call_text("get_app_update_notice", "{}").text,
            R"({"schemaVersion":1,"revision":0,"version":null,"checked":false})");

  // The request given up goes on until the service lets it go; the next check asks only then,
  // and once more within its time.
  state_->check_timeout = core::updates::kCheckTimeout;
  release.set_value();
  const auto found = acquire(true);
  ASSERT_TRUE(found.ok) << found.text;
  EXPECT_EQ(checks_, 2u);
}

TEST(AppUpdateScheduler, ChecksOnlyWhenDueAndWakesForTheNotice) {
  std::atomic<int> checks = 0;
  platform::host::testing::ClockForTests time;
  AppUpdateState state(time.clock(), [&](const auto&) -> AppUpdateCheckResult {
    ++checks;
    return std::unexpected(desktop::updater::update_failure("offline"));
  });
  // Not due yet: the Background source returns without asking.
  EXPECT_TRUE(state.run_check(AppUpdateCheckSource::Background, {}).has_value());
  EXPECT_EQ(checks, 0);
  time.advance(3s);
  EXPECT_FALSE(state.run_check(AppUpdateCheckSource::Background, {}).has_value());
  time.advance(59s);
  (void)state.run_check(AppUpdateCheckSource::Background, {});
  EXPECT_EQ(checks, 1);  // the first retry waits a minute
  time.advance(1s);
  (void)state.run_check(AppUpdateCheckSource::Background, {});
  EXPECT_EQ(checks, 2);
}

TEST(ProjectLinks, OnlyPlainHttpsAddressesOfKnownPagesAreTaken) {
  const auto none = parse_project_links("");
  EXPECT_FALSE(none.website || none.source_repository || none.issue_tracker || none.license);
  const auto links = parse_project_links(
      "  website=https://example.org/ source=https://code.example.org/q issues=http://bugs.example.org\n"
      "license=https://user:pw@example.org/licence blog=https://example.org/blog docs ;");
  EXPECT_EQ(links.website, "https://example.org/");
  EXPECT_EQ(links.source_repository, "https://code.example.org/q");
  EXPECT_EQ(links.issue_tracker, std::nullopt) << "plain http is not offered";
  EXPECT_EQ(links.license, std::nullopt) << "an address with credentials is not offered";

  const std::vector<std::pair<std::string, std::optional<std::string>>> origins = {
      {"https://Updates.Example.org:443/api/updates/latest?target={{target}}", "https://updates.example.org"},
      {"https://127.0.0.1:8443/api", "https://127.0.0.1:8443"},
      {"http://updates.example.org/api", std::nullopt},
      {"https://a@updates.example.org/", std::nullopt},
      {"https:///api", std::nullopt},
      {"https://updates.example.org/a b", std::nullopt},
  };
  for (const auto& [address, origin] : origins) EXPECT_EQ(https_origin_of(address), origin) << address;
}

TEST_F(AppUpdateCommands, TheProjectLinksCommandAnswersEveryPageAsNullByDefault) {
  EXPECT_EQ(harness_.call_text("get_project_links", "{}").text,
            R"({"website":null,"sourceRepository":null,"issueTracker":null,"license":null,"updateService":null})");
}

}  // namespace
}  // namespace quillmere::app::commands
