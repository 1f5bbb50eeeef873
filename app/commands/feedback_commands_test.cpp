#include "app/commands/feedback_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "app/commands/command_test_support.h"
#include "core/filesystem/permanent_delete/deleter_for_tests.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"

namespace quillmere::app::commands {
namespace {

namespace fs = std::filesystem;

const std::vector<std::uint8_t> kPng{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A};

class FeedbackCommands : public ::testing::Test {
 protected:
  FeedbackCommands() {
    register_feedback_commands(harness_.registry(), {.clock = time_.clock(), .origin = {}, .ca_file = {}});
    EXPECT_TRUE(start_feedback_drafts(harness_.app().handle(), harness_.app().root() / "data",
                                      core::filesystem::permanent_delete::testing::shared_deleter_for_tests()));
    store_ = *harness_.app().handle().state<core::feedback::FeedbackDraftStore>();
  }

  testing::CommandText stage(std::vector<std::uint8_t> body, desktop::bridge::Headers headers) {
    return harness_.call_raw("stage_feedback_attachment", std::move(body), std::move(headers));
  }

  platform::host::testing::ClockForTests time_;
  testing::CommandHarness harness_;
  std::shared_ptr<core::feedback::FeedbackDraftStore> store_;
};

TEST_F(FeedbackCommands, AStagedFileAnswersItsRecordAndKeepsItsBytesPrivately) {
  // "shot.png" in unpadded URL-safe base64, the type in upper case.
  const auto answer = stage(kPng, {{"x-quillmere-file-name", "c2hvdC5wbmc"}, {"x-quillmere-mime-type", "IMAGE/PNG"}});
  ASSERT_TRUE(answer.ok) << answer.text;
  std::smatch token;
  const std::regex record(
      R"re(\{"token":"([0-9a-f-]{36})","displayName":"shot.png","mimeType":"image/png","size":6\})re");
  ASSERT_TRUE(std::regex_match(answer.text, token, record)) << answer.text;
  const auto file = store_->run_folder() / (token[1].str() + ".bin");
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {}), kPng);
  EXPECT_EQ(store_->run_folder().parent_path(), harness_.app().root() / "data" / "feedback-drafts");

  const auto discarded =
      harness_.call_text("discard_feedback_attachments", R"({"tokens":[")" + token[1].str() + R"(","unknown"]})");
  EXPECT_TRUE(discarded.ok);
  EXPECT_EQ(discarded.text, "null");
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(FeedbackCommands, ABadNameHeaderStillStagesAsAttachment) {
  const auto answer =
      stage({'n', 'o', 't', 'e'}, {{"x-quillmere-file-name", "c2hvdC5wbmc="}, {"x-quillmere-mime-type", "text/plain"}});
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_NE(answer.text.find(R"("displayName":"attachment","mimeType":"text/plain","size":4})"), std::string::npos)
      << answer.text;
}

TEST_F(FeedbackCommands, FailuresAnswerTheCommandErrorRecordAndLogTheirKind) {
  const std::string refusal =
      R"({"code":"operationFailed","details":{"operation":"stage_feedback_attachment"},"retryable":true})";
  struct Case {
    std::string what;
    std::function<testing::CommandText()> call;
    std::string logged;
  };
  const std::vector<Case> cases{
      {"a JSON body", [&] { return harness_.call_text("stage_feedback_attachment", R"({"bytes":[137,80,78,71]})"); },
       "invalid_feedback_attachment"},
      {"no type header", [&] { return stage(kPng, {}); }, "invalid_feedback_attachment"},
      {"a type with parameters",
       [&] {
         return stage(kPng, {{"x-quillmere-mime-type", "image/png; charset=binary"}});
       },
       "invalid_feedback_attachment"},
      {"too large",
       [&] {
         auto big = kPng;
         big.resize(core::feedback::kMaxFeedbackAttachmentBytes + 1);
         return stage(std::move(big), {{"x-quillmere-mime-type", "image/png"}});
       },
       "feedback_attachment_too_large"},
  };
  for (const auto& c : cases) {
    test_support::LogCapture capture;
    const auto answer = c.call();
    EXPECT_FALSE(answer.ok) << c.what;
    EXPECT_EQ(answer.text, refusal) << c.what;
    EXPECT_EQ(capture.events("command_failed"),
              std::vector<std::string>{"command_failed operation=stage_feedback_attachment error=" + c.logged})
        << c.what;
  }
  EXPECT_FALSE(fs::exists(store_->run_folder()));
}

// A request carrying a key this program does not know is read as if it were absent: the
// submission goes on to its own checks. The array form holds all seven values.
TEST_F(FeedbackCommands, ARequestPassesOverUnknownKeysAndItsArrayHoldsSevenValues) {
  const std::string fields =
      R"("requestId":"7d444840-9dc0-11d1-b245-5ffdce74fad2","category":"issue","content":"The scan stops.",)"
      R"("locale":"en-US","includeLogs":false,"attachmentTokens":[])";
  const auto with_new_key = harness_.call_text("submit_feedback", R"({"request":{"schemaVersion":2,)" + fields + "}}");
  EXPECT_FALSE(with_new_key.ok);
  EXPECT_EQ(with_new_key.text.find("invalid args"), std::string::npos) << with_new_key.text;
  const auto six = harness_.call_text(
      "submit_feedback", R"({"request":["7d444840-9dc0-11d1-b245-5ffdce74fad2","issue","The scan stops.",null,"en"]})");
  EXPECT_EQ(six.text, nlohmann::json("invalid args `request` for command `submit_feedback`: invalid length 5, "
                                     "expected struct SubmitFeedbackRequest with 7 elements")
                          .dump());
}

TEST_F(FeedbackCommands, TheSixthAttachmentIsRefusedAndLeavesNoFile) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(stage(kPng, {{"x-quillmere-mime-type", "image/png"}}).ok);
  test_support::LogCapture capture;
  const auto sixth = stage(kPng, {{"x-quillmere-mime-type", "image/png"}});
  EXPECT_FALSE(sixth.ok);
  EXPECT_EQ(capture.events("command_failed"),
            std::vector<std::string>{
                "command_failed operation=stage_feedback_attachment error=too_many_feedback_attachments"});
  EXPECT_EQ(std::distance(fs::directory_iterator(store_->run_folder()), fs::directory_iterator()), 5);
}

// The attachments a submission names are resolved before anything is sent, in a fixed order of
// checks; a key of the request this version does not know is passed over, not refused.
TEST_F(FeedbackCommands, ASubmissionsTokensAreCheckedInOrderBeforeAnythingIsSent) {
  std::vector<std::string> staged;
  for (int i = 0; i < 3; ++i) {
    const auto answer = stage(kPng, {{"x-quillmere-mime-type", "image/png"}});
    ASSERT_TRUE(answer.ok) << answer.text;
    staged.push_back(nlohmann::json::parse(answer.text)["token"].get<std::string>());
  }
  const std::string unknown = "00000000-0000-4000-8000-000000000000";
  struct Case {
    std::vector<std::string> tokens;
    std::string logged;
  };
  const std::vector<Case> cases{
      {{staged[0], staged[1], staged[2], unknown, unknown, unknown}, "too_many_feedback_attachments"},
      {{staged[0], staged[1], staged[0]}, "invalid_feedback_submission"},
      {{staged[0], unknown, staged[2]}, "feedback_attachment_unavailable"},
  };
  for (const auto& c : cases) {
    const nlohmann::json request{{"schemaVersion", 1},   {"requestId", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"},
                                 {"category", "issue"},  {"content", "The scan stops at the second folder."},
                                 {"email", nullptr},     {"locale", "en-US"},
                                 {"includeLogs", false}, {"attachmentTokens", c.tokens}};
    test_support::LogCapture capture;
    const auto answer = harness_.call_text("submit_feedback", nlohmann::json{{"request", request}}.dump());
    EXPECT_FALSE(answer.ok) << c.logged;
    EXPECT_EQ(answer.text, R"({"code":"operationFailed","details":{"operation":"submit_feedback"},"retryable":true})")
        << c.logged;
    EXPECT_EQ(capture.events("command_failed"),
              std::vector<std::string>{"command_failed operation=submit_feedback error=" + c.logged});
  }
}

}  // namespace
}  // namespace quillmere::app::commands
