#include "core/feedback/feedback_submission.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/assistant/ai_test_service.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/refusing_port.h"

namespace quillmere::core::feedback {
namespace {

namespace fs = std::filesystem;
using assistant::fake_service::AiTestService;
using assistant::fake_service::ReceivedRequest;
using assistant::fake_service::ScriptedAnswer;

bool logged(const test_support::LogCapture& logs, std::string_view text) {
  return logs.text().find(text) != std::string::npos;
}

SubmitFeedbackRequest valid_request() {
  return {"7d444840-9dc0-11d1-b245-5ffdce74fad2",
          "issue",
          "  The scan stops at 40%.  ",
          std::nullopt,
          " en-US ",
          false,
          {}};
}

TEST(FeedbackValidation, AcceptsAndRejectsTheRequestsFields) {
  struct Case {
    std::string what;
    std::function<void(SubmitFeedbackRequest&)> change;
    bool accepted;
  };
  const std::string astral = "\xF0\x9F\x98\x80";  // two UTF-16 units
  const std::vector<Case> cases{
      {"as is", [](auto&) {}, true},
      {"9 units after trimming", [](auto& r) { r.content = "  123456789 \n"; }, false},
      {"10 units", [](auto& r) { r.content = "1234567890"; }, true},
      {"5,000 units", [](auto& r) { r.content = std::string(5000, 'x'); }, true},
      {"5,001 units", [](auto& r) { r.content = std::string(5001, 'x'); }, false},
      {"an astral character counts twice", [&](auto& r) { r.content = "12345678" + astral; }, true},
      {"a capital category", [](auto& r) { r.category = "Issue"; }, false},
      {"a braced id", [](auto& r) { r.request_id = "{7D444840-9DC0-11D1-B245-5FFDCE74FAD2}"; }, true},
      {"a URN id", [](auto& r) { r.request_id = "urn:uuid:7d444840-9dc0-11d1-b245-5ffdce74fad2"; }, true},
      {"an id that is no UUID", [](auto& r) { r.request_id = "feedback-1"; }, false},
      {"a locale of 33 bytes", [](auto& r) { r.locale = std::string(33, 'a'); }, false},
      {"an empty locale", [](auto& r) { r.locale = "   "; }, false},
      {"an e-mail of spaces", [](auto& r) { r.email = "   "; }, true},
      {"a plain e-mail", [](auto& r) { r.email = " someone@example.org "; }, true},
      {"no dot in the domain", [](auto& r) { r.email = "someone@localhost"; }, false},
      {"two at signs", [](auto& r) { r.email = "some@one@example.org"; }, false},
      {"an empty label", [](auto& r) { r.email = "someone@example..org"; }, false},
      {"a trailing dot", [](auto& r) { r.email = "someone@example.org."; }, false},
      {"a label ending in a hyphen", [](auto& r) { r.email = "someone@example-.org"; }, false},
      {"white space inside", [](auto& r) { r.email = "some\xC2\xA0one@example.org"; }, false},
      {"no local part", [](auto& r) { r.email = "@example.org"; }, false},
      {"255 bytes", [](auto& r) { r.email = std::string(243, 'a') + "@example.org"; }, false},
      {"254 bytes", [](auto& r) { r.email = std::string(242, 'a') + "@example.org"; }, true},
  };
  for (const auto& c : cases) {
    auto request = valid_request();
    c.change(request);
    EXPECT_EQ(validate_feedback_submission(request), c.accepted) << c.what;
  }
}

// The entries of a zip, by name.
std::map<std::string, std::string> unzip(const std::string& bytes) {
  std::map<std::string, std::string> entries;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) return entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat);
    std::string content(stat.size, '\0');
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    zip_fread(file, content.data(), stat.size);
    zip_fclose(file);
    entries[stat.name] = content;
  }
  zip_close(archive);
  return entries;
}

// The parts of one name, in the order sent.
std::vector<httplib::MultipartFormData> parts(const ReceivedRequest& request, const std::string& name) {
  std::vector<httplib::MultipartFormData> found;
  const auto [first, last] = request.files.equal_range(name);
  for (auto it = first; it != last; ++it) found.push_back(it->second);
  return found;
}

class FeedbackSubmission : public ::testing::Test {
 protected:
  FeedbackSubmission() {
    fs::create_directories(logs_);
    std::ofstream(logs_ / "Quillmere.log") << "scan_started root=/home/alice/Pictures owner=alice\n"
                                           << "request Cookie: theme=dark; sessionid=c00k1e5ecret\n";
    transport_ = assistant::make_curl_https_transport(time_.steady(), {service_.certificate()});
    feedback_service_.emplace(FeedbackService{time_.clock(), service_.origin(), "1.4.0", "6.8.0", transport_.get()});
  }

  std::string stage(std::string_view name, std::string_view bytes) {
    auto staged = stage_feedback_attachment_file(
        store_, name, "text/plain", std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(staged);
    return staged ? staged->token : std::string();
  }

  std::expected<SubmitFeedbackResult, FeedbackFailure> submit(const SubmitFeedbackRequest& request) {
    return submit_feedback(store_, request, logs_, redaction_, *feedback_service_);
  }

  static ScriptedAnswer accepted() {
    return {.status = 201, .pieces = {R"({"success":true,"data":{"id":"fb-81","createdAt":"2026-12-14T12:00:00Z"}})"}};
  }

  test_support::TempFolder folder_{"quillmere-feedback-submission"};
  fs::path logs_ = folder_.path() / "logs";
  FeedbackDraftStore store_ = create_feedback_store(folder_.path() / "data");
  FeedbackLogRedaction redaction_{{"/home/alice"}, "alice"};
  AiTestService service_;
  platform::host::testing::ClockForTests time_;
  std::unique_ptr<assistant::HttpsTransport> transport_;
  std::optional<FeedbackService> feedback_service_;
};

TEST_F(FeedbackSubmission, SendsPayloadAttachmentsAndARedactedArchiveThenForgetsTheAttachments) {
  service_.set_script([](const ReceivedRequest&) { return accepted(); });
  auto request = valid_request();
  request.email = "  someone@example.org ";
  request.include_logs = true;
  request.attachment_tokens = {stage("notes.txt", "first"), stage("say \"hi\".txt", "second")};
  test_support::LogCapture logs;

  const auto result = submit(request);

  ASSERT_TRUE(result) << feedback_failure_code(result.error());
  EXPECT_EQ(result->id, "fb-81");
  EXPECT_EQ(result->created_at, "2026-12-14T12:00:00Z");
  EXPECT_EQ(result->submitted_log_count, 1u);
  const auto received = service_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "POST");
  EXPECT_EQ(received[0].path, "/api/v1/feedbacks");
  const auto payload = parts(received[0], "payload");
  ASSERT_EQ(payload.size(), 1u);
  EXPECT_EQ(payload[0].content_type, "application/json");
  EXPECT_EQ(payload[0].filename, "");
  EXPECT_EQ(payload[0].content,
            R"({"schemaVersion":1,"requestId":"7d444840-9dc0-11d1-b245-5ffdce74fad2","category":"issue",)"
            R"("content":"The scan stops at 40%.","email":"someone@example.org","platform":"linux",)"
            R"("architecture":"x86_64","appVersion":"1.4.0","osVersion":"6.8.0","locale":" en-US "})");
  const auto attachments = parts(received[0], "attachment");
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_EQ(attachments[0].filename, "notes.txt");
  EXPECT_EQ(attachments[0].content_type, "text/plain");
  EXPECT_EQ(attachments[0].content, "first");
  EXPECT_EQ(attachments[1].filename, "say %22hi%22.txt");  // a quote cannot end the header early
  EXPECT_EQ(attachments[1].content, "second");
  const auto diagnostic = parts(received[0], "diagnosticLog");
  ASSERT_EQ(diagnostic.size(), 1u);
  EXPECT_EQ(diagnostic[0].filename, "Quillmere-diagnostics.zip");
  EXPECT_EQ(diagnostic[0].content_type, "application/zip");
  const auto archive = unzip(diagnostic[0].content);
  ASSERT_EQ(archive.size(), 1u);
  const auto& log_text = archive.begin()->second;
  EXPECT_EQ(log_text.find("/home/alice"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("root=~/Pictures"), std::string::npos) << log_text;
  EXPECT_EQ(log_text.find("c00k1e5ecret"), std::string::npos) << log_text;
  EXPECT_TRUE(
      logged(logs, "feedback_log_archive_created request_id=7d444840-9dc0-11d1-b245-5ffdce74fad2 file_count=1"));
  EXPECT_TRUE(logged(logs,
                     "feedback_submission_completed request_id=7d444840-9dc0-11d1-b245-5ffdce74fad2 "
                     "feedback_id=fb-81 attachment_count=2 log_count=1"));

  // Sent attachments are gone: submitting them again finds nothing.
  const auto again = submit(request);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), FeedbackFailure::AttachmentUnavailable);
  EXPECT_EQ(service_.received().size(), 1u);
}

TEST_F(FeedbackSubmission, EveryRefusalKeepsTheAttachmentsForTheUsersRetry) {
  const auto token = stage("notes.txt", "kept");
  auto request = valid_request();
  request.attachment_tokens = {token};
  struct Case {
    std::string what;
    ScriptedAnswer answer;
  };
  const std::vector<Case> cases{
      {"503", {.status = 503, .pieces = {"busy"}}},
      {"success false", {.status = 200, .pieces = {R"({"success":false,"data":null})"}}},
      {"no data", {.status = 200, .pieces = {R"({"success":true})"}}},
      {"not JSON", {.status = 200, .pieces = {"<html>"}}},
      {"a body cut short", {.status = 200, .pieces = {R"({"success":true,)"}, .drop_after_pieces = true}},
      {"a repeated key",
       {.status = 200, .pieces = {R"({"success":false,"success":true,"data":{"id":"fb-1","createdAt":"now"}})"}}},
      {"a number as id", {.status = 200, .pieces = {R"({"success":true,"data":{"id":81,"createdAt":"now"}})"}}},
      {"text after the answer", {.status = 200, .pieces = {R"({"success":true,"data":["fb-1","now"]} ok)"}}},
  };
  for (const auto& c : cases) {
    service_.set_script([&](const ReceivedRequest&) { return c.answer; });
    test_support::LogCapture logs;
    const auto result = submit(request);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), FeedbackFailure::ServerRejected) << c.what;
    EXPECT_EQ(logged(logs, "feedback_submission_rejected request_id=7d444840-9dc0-11d1-b245-5ffdce74fad2 status=503"),
              c.answer.status == 503)
        << c.what;
  }
  // The same request id and tokens go again once the service accepts.
  service_.set_script([](const ReceivedRequest&) { return accepted(); });
  const auto retried = submit(request);
  ASSERT_TRUE(retried) << feedback_failure_code(retried.error());
  EXPECT_EQ(retried->submitted_log_count, 0u);
  EXPECT_TRUE(parts(service_.received().back(), "diagnosticLog").empty());
}

// The answer may come as arrays of its values and may carry keys a newer service adds.
TEST_F(FeedbackSubmission, TheAnswerIsReadInEitherFormPassingOverKeysItDoesNotKnow) {
  for (const std::string body :
       {R"([true,["fb-81","14 Dec 2026"]])", R"({"message":"stored","success":true,"data":{"id":"fb-81","x":{"y":1},)"
                                             R"("createdAt":"14 Dec 2026"}} )"}) {
    service_.set_script([&](const ReceivedRequest&) { return ScriptedAnswer{.status = 201, .pieces = {body}}; });
    const auto result = submit(valid_request());
    ASSERT_TRUE(result) << body;
    EXPECT_EQ(result->id, "fb-81");
    EXPECT_EQ(result->created_at, "14 Dec 2026");
  }
}

TEST_F(FeedbackSubmission, FailsBeforeSendingWhatCannotGo) {
  service_.set_script([](const ReceivedRequest&) { return accepted(); });
  // The store holds five at most, so the sixth token is one it never gave.
  std::vector<std::string> six;
  for (int i = 0; i < 4; ++i) six.push_back(stage("n" + std::to_string(i) + ".txt", "x"));
  const auto gone = stage("gone.txt", "x");
  fs::remove(store_.run_folder() / (gone + ".bin"));
  six.push_back(gone);
  six.push_back("extra");

  struct Case {
    std::string what;
    std::function<void(SubmitFeedbackRequest&)> change;
    FeedbackFailure failure;
  };
  const std::vector<Case> cases{
      {"six attachments", [&](auto& r) { r.attachment_tokens = six; }, FeedbackFailure::TooManyAttachments},
      {"a repeated token",
       [&](auto& r) {
         r.attachment_tokens = {six[0], six[0]};
       },
       FeedbackFailure::InvalidSubmission},
      {"an unknown token", [&](auto& r) { r.attachment_tokens = {"nope"}; }, FeedbackFailure::AttachmentUnavailable},
      {"a file deleted from outside", [&](auto& r) { r.attachment_tokens = {gone}; },
       FeedbackFailure::AttachmentUnavailable},
      {"a short text", [&](auto& r) { r.content = "short"; }, FeedbackFailure::InvalidSubmission},
  };
  for (const auto& c : cases) {
    auto request = valid_request();
    c.change(request);
    const auto result = submit(request);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.failure) << c.what;
  }
  EXPECT_TRUE(service_.received().empty());
}

TEST_F(FeedbackSubmission, AMissingLogFolderSendsWithoutTheArchiveAndNoServiceIsANetworkFailure) {
  service_.set_script([](const ReceivedRequest&) { return accepted(); });
  fs::remove_all(logs_);
  auto request = valid_request();
  request.include_logs = true;
  test_support::LogCapture logs;
  const auto result = submit(request);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->submitted_log_count, 0u);
  EXPECT_TRUE(logged(logs, "feedback_log_archive_skipped reason=feedback_log_archive_failed"));

  const test_support::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  for (const auto& origin : {"https://" + refusing.address(), std::string()}) {
    feedback_service_->origin = origin;
    const auto failed = submit(valid_request());
    ASSERT_FALSE(failed) << origin;
    EXPECT_EQ(failed.error(), FeedbackFailure::NetworkFailed) << origin;
  }
}

}  // namespace
}  // namespace quillmere::core::feedback
