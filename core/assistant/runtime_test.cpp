#include "core/assistant/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "core/assistant/assistant_test_support.h"
#include "test_support/log_capture.h"
#include "test_support/waiting.h"

namespace quillmere::core::assistant {
namespace {

using namespace std::chrono_literals;
using testing::Contains;

struct RuntimeTest : testing::Test {
  AssistantDataFolder folder;
  platform::host::MonotonicTime now{std::chrono::hours(1)};
  AiRuntime runtime{folder.storage(), [this] { return now; }};
};

TEST_F(RuntimeTest, EveryRequestIsRefusedUntilThePreferenceIsRead) {
  EXPECT_EQ(runtime.begin().error(), AiErrorCode::disabled);
  EXPECT_TRUE(runtime.cancel("whatever").has_value());
  EXPECT_EQ(runtime.subscribe_cancel_generation().error(), AiErrorCode::disabled);
  auto preference = runtime.refresh_preference();
  ASSERT_TRUE(preference.has_value());
  EXPECT_TRUE(preference->enabled);
  EXPECT_FALSE(std::filesystem::exists(folder.data() / "ai-preferences.json"));
  EXPECT_TRUE(runtime.begin().has_value());
}

// Each refused file step is named in the log with the failure's kind and system code, and the
// refusal reaches the caller as the configuration being unavailable.
TEST_F(RuntimeTest, AFailedFileStepIsLoggedWithItsStageKindAndCode) {
  test_support::LogCapture log;
  // A folder standing where the document goes: the new file cannot be renamed over it.
  std::filesystem::create_directories(folder.data() / "ai-preferences.json" / "inside");
  EXPECT_EQ(runtime.save_preference(false).error(), AiErrorCode::configurationUnavailable);
  EXPECT_THAT(log.messages(), Contains("ai_configuration_io_failed stage=Persist kind=IsADirectory os_code=Some(" +
                                       std::to_string(EISDIR) + ")"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.data()), {}), 1);
  EXPECT_EQ(runtime.begin().error(), AiErrorCode::disabled);

  // A file standing where the data folder goes: it can be neither made nor read below.
  std::filesystem::remove_all(folder.data());
  test_support::write_file(folder.data(), "not a folder");
  EXPECT_EQ(runtime.save_preference(true).error(), AiErrorCode::configurationUnavailable);
  EXPECT_EQ(runtime.refresh_preference().error(), AiErrorCode::configurationUnavailable);
  EXPECT_THAT(log.messages(), Contains(testing::StartsWith("ai_configuration_io_failed stage=CreateDirectory kind=")));
  EXPECT_THAT(log.messages(), Contains("ai_configuration_io_failed stage=Open kind=NotADirectory os_code=Some(" +
                                       std::to_string(ENOTDIR) + ")"));
}

TEST_F(RuntimeTest, ReservationsExpireAfterSixtySecondsAndTheTableHoldsSix) {
  ASSERT_TRUE(runtime.refresh_preference().has_value());
  test_support::LogCapture log;
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) ids.push_back(runtime.begin().value());
  now += 59s;
  for (int i = 0; i < 4; ++i) ids.push_back(runtime.begin().value());
  EXPECT_EQ(runtime.begin().error(), AiErrorCode::busy);
  EXPECT_THAT(log.messages(), Contains("ai_request_capacity_reached active_count=6"));
  // A reservation older than its lifetime can still be claimed until a begin purges it.
  now += 1s;
  auto claimed = runtime.claim(ids[0]);
  ASSERT_TRUE(claimed.has_value());
  auto next = runtime.begin();
  ASSERT_TRUE(next.has_value());
  EXPECT_THAT(log.messages(), Contains("ai_reservations_expired count=1"));
  EXPECT_THAT(log.messages(), Contains("ai_request_reserved operation_id=" + *next + " active_count=6"));
  EXPECT_EQ(runtime.claim(ids[1]).error(), AiErrorCode::cancelled);
  EXPECT_EQ(runtime.claim(ids[0]).error(), AiErrorCode::cancelled);  // already running
  EXPECT_EQ(next->size(), 36u);
  EXPECT_EQ((*next)[14], '4');
}

TEST_F(RuntimeTest, CancelRemovesAReservationAndSignalsARunningRequest) {
  ASSERT_TRUE(runtime.refresh_preference().has_value());
  const std::string reserved = runtime.begin().value();
  const std::string running = runtime.begin().value();
  auto receiver = runtime.claim(running).value();
  ASSERT_TRUE(runtime.cancel(reserved).has_value());
  EXPECT_EQ(runtime.claim(reserved).error(), AiErrorCode::cancelled);
  EXPECT_FALSE(receiver->fired());
  ASSERT_TRUE(runtime.cancel(running).has_value());
  EXPECT_TRUE(receiver->wait_for(test_support::patience()));
  EXPECT_EQ(runtime.entry_count(), 1u);  // the running one releases itself
  runtime.release(running);
  EXPECT_EQ(runtime.entry_count(), 0u);
}

TEST_F(RuntimeTest, SwitchingOffCancelsEverythingAndWakesQuotaQueries) {
  ASSERT_TRUE(runtime.refresh_preference().has_value());
  test_support::LogCapture log;
  const std::string a = runtime.begin().value();
  const std::string b = runtime.begin().value();
  const std::string c = runtime.begin().value();
  auto running = runtime.claim(c).value();
  auto quota = runtime.subscribe_cancel_generation().value();
  ASSERT_TRUE(runtime.save_preference(false).has_value());
  EXPECT_THAT(log.messages(), Contains("ai_feature_preference_saved enabled=false active_count=3"));
  EXPECT_TRUE(running->fired());
  EXPECT_TRUE(quota->fired());
  EXPECT_EQ(runtime.entry_count(), 1u);
  EXPECT_EQ(runtime.claim(a).error(), AiErrorCode::disabled);
  ASSERT_TRUE(runtime.save_preference(true).has_value());
  EXPECT_EQ(runtime.claim(b).error(), AiErrorCode::cancelled);
  // A later subscriber watches the next switch only.
  EXPECT_FALSE(runtime.subscribe_cancel_generation().value()->fired());
  std::ifstream in(folder.data() / "ai-preferences.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), R"({"schemaVersion":1,"enabled":true})");
}

TEST_F(RuntimeTest, AnInvalidPreferenceDocumentKeepsTheAssistantOffUntilItIsOverwritten) {
  for (const char* text : {R"({"schemaVersion":2,"enabled":true})", R"({"schemaVersion":1,"enabled":1})",
                           R"({"schemaVersion":1.0,"enabled":true})", R"({"schemaVersion":1,"enabled":true,"x":1})",
                           R"({"schemaVersion":1,"enabled":true,"enabled":false})",
                           "\xEF\xBB\xBF{\"schemaVersion\":1,\"enabled\":true}"}) {
    folder.write("ai-preferences.json", text);
    EXPECT_EQ(load_ai_preferences(folder.storage()).error(), AiErrorCode::invalidConfiguration) << text;
  }
  folder.write("ai-preferences.json", R"( [1, false] )");
  EXPECT_FALSE(load_ai_preferences(folder.storage()).value().enabled);
  folder.write("ai-preferences.json", R"({"schemaVersion":2,"enabled":true})");
  EXPECT_EQ(runtime.refresh_preference().error(), AiErrorCode::invalidConfiguration);
  EXPECT_EQ(runtime.begin().error(), AiErrorCode::disabled);
  ASSERT_TRUE(runtime.save_preference(true).has_value());
  EXPECT_TRUE(runtime.begin().has_value());
}

TEST_F(RuntimeTest, APoisonedLockAnswersBusy) {
  ASSERT_TRUE(runtime.refresh_preference().has_value());
  runtime.poison_for_tests();
  EXPECT_EQ(runtime.begin().error(), AiErrorCode::busy);
  EXPECT_EQ(runtime.cancel("x").error(), AiErrorCode::busy);
  EXPECT_EQ(runtime.refresh_preference().error(), AiErrorCode::busy);
}

}  // namespace
}  // namespace quillmere::core::assistant
