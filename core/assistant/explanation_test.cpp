#include "core/assistant/explanation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <openssl/hmac.h>

#include <future>

#include "core/assistant/ai_test_service.h"
#include "core/assistant/assistant_test_support.h"
#include "core/assistant/prompt_catalog.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/waiting.h"
#include "test_support/refusing_port.h"

namespace quillmere::core::assistant {
namespace {

using namespace std::chrono_literals;
using fake_service::AiTestService;
using fake_service::ScriptedAnswer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

constexpr std::string_view kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31, base64url

AiContext cleanup_context() {
  AiCleanupSubject subject{.impact = "Re-downloaded on the next install", .bytes = 4096, .item_count = 3};
  subject.scan.rule_id = "dev.npm-cache";
  subject.scan.sources.push_back(
      {.path = "/home/u/.npm/_cacache", .bytes = 4096, .file_count = 3, .modified_at_ms = {}, .block_reason = {}});
  subject.scan.source_count = 1;
  return AiContext{.schema_version = 2, .platform = AiPlatform::linux, .title = "npm cache", .subject = subject};
}

AiClientMetadata metadata() {
  return {.install_id = "0f8fad5b-d9cb-469f-a165-70867728950e",
          .app_version = "1.0.0",
          .locale = "en-US",
          .distribution = "portable",
          .os_version = "Debian 12",
          .timezone = "UTC"};
}

struct ExplanationTest : ::testing::Test {
  AssistantDataFolder folder;
  AiTestService service;
  // Time stands still unless a test moves it: no time-out or window ends an exchange by itself.
  platform::host::testing::ClockForTests time;
  AssistantServices services{.clock = time.clock(), .storage = folder.storage()};
  std::string text;
  std::string reasoning;
  AiDeltaSink sink = [this](AiDeltaKind kind, std::string_view piece) {
    std::lock_guard lock(mutex);
    (kind == AiDeltaKind::text ? text : reasoning).append(piece);
    return true;
  };
  std::mutex mutex;

  ExplanationTest() {
    services.transport = make_curl_https_transport(services.clock.steady(), {.ca_file = service.certificate()});
    services.official = {service.origin(), std::string(kKey32), "12345678", "QMR-HMAC-SHA256"};
    EXPECT_TRUE(services.runtime->refresh_preference().has_value());
  }

  void configure_custom(std::string endpoint, std::string key) {
    ASSERT_TRUE(save_ai_settings(folder.storage(), {.mode = AiServiceMode::custom,
                                                    .endpoint = std::move(endpoint),
                                                    .model = "local-model",
                                                    .api_key = std::move(key)})
                    .has_value());
  }
  void configure_free(bool consent) {
    ASSERT_TRUE(
        save_ai_settings(folder.storage(), {.mode = AiServiceMode::free, .free_consent = consent, .api_key = ""})
            .has_value());
  }
  std::expected<AiTokenUsage, AiErrorCode> explain(std::optional<AiContext> context, AiServiceMode mode,
                                                   std::optional<AiClientMetadata> meta = std::nullopt) {
    const std::string id = services.runtime->begin().value();
    return run_ai_explanation(
        services, {.id = id, .request = {std::move(context), "en-US"}, .metadata = meta, .expected_mode = mode}, sink);
  }
};

TEST_F(ExplanationTest, ACustomProviderStreamsPiecesSplitInsideCharacters) {
  configure_custom(service.origin() + "/v1", "sk-local-1");
  const std::string whole = AiTestService::event(R"({"choices":[{"delta":{"reasoning_content":"thinking"}}]})") +
                            AiTestService::text_chunk("Safe to \u00e9") + AiTestService::text_chunk("rase.") +
                            AiTestService::stop_chunk() + AiTestService::done();
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < whole.size(); at += 7) pieces.push_back(whole.substr(at, 7));
  service.set_script([&](const auto&) { return ScriptedAnswer{.pieces = pieces, .pause = 2ms}; });
  test_support::LogCapture log;
  auto usage = explain(cleanup_context(), AiServiceMode::custom);
  ASSERT_TRUE(usage.has_value()) << ai_error_wire_name(usage.error());
  EXPECT_EQ(usage->prompt_tokens, 12u);
  EXPECT_EQ(text, "Safe to \u00e9rase.");
  EXPECT_EQ(reasoning, "thinking");

  const auto requests = service.received();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].headers.find("Authorization")->second, "Bearer sk-local-1");
  const auto body = nlohmann::json::parse(requests[0].body);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["content"], render_ai_subject_prompt("en-US", cleanup_context()));
  EXPECT_EQ(body["messages"][1]["content"], serialize_ai_context(cleanup_context()).value());
  EXPECT_FALSE(body.contains("thinking"));
  EXPECT_THAT(log.text(), Not(HasSubstr("sk-local-1")));
  EXPECT_THAT(log.events("ai_stream_finished"),
              Contains(HasSubstr("done=true finish_reason=stop prompt_tokens=Some(12) completion_tokens=Some(3) "
                                 "outcome=completed reason=None provider_error=None")));
  EXPECT_EQ(services.runtime->entry_count(), 0u);

  // The request's lines, each under its target, in the order of the flow.
  std::vector<std::string> flow;
  for (const auto& line : log.lines()) {
    if (line.message.starts_with("ai_")) flow.push_back(line.target + " " + line.message);
  }
  const std::string id = "operation_id=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  const std::string commands = "quillmere_lib::commands::ai ";
  const std::string transport = "quillmere_core::ai::transport ";
  const auto context_bytes = std::to_string(serialize_ai_context(cleanup_context()).value().size());
  EXPECT_THAT(flow,
              ElementsAre(MatchesRegex(commands + "ai_request_reserved " + id + " active_count=1"),
                          MatchesRegex(commands + "ai_request_started " + id +
                                       " module=cleanup context_schema=Some\\(2\\) connection_test=false"),
                          MatchesRegex(transport + "ai_request_policy " + id +
                                       " language=en-US reasoning=Default max_tokens=None temperature=None "
                                       "timeout_seconds=180 context_bytes=" +
                                       context_bytes + " wire_limit_bytes=4194304"),
                          MatchesRegex(transport + "ai_response " + id + " status=200 headers_ms=[0-9]+"),
                          MatchesRegex(transport + "ai_first_reasoning " + id + " elapsed_ms=[0-9]+"),
                          MatchesRegex(transport + "ai_first_text " + id + " elapsed_ms=[0-9]+"),
                          MatchesRegex(transport + "ai_stream_finished " + id + " received_bytes=[0-9]+ .*"),
                          MatchesRegex(commands + "ai_request_completed " + id +
                                       " elapsed_ms=[0-9]+ prompt_tokens=Some\\(12\\) completion_tokens=Some\\(3\\)")));
}

TEST_F(ExplanationTest, ALoopbackProviderWithoutKeyGetsNoAuthorisationAndAConnectionTest) {
  // Served over HTTPS here; "localhost" is what lets it go without a key.
  configure_custom("https://localhost:" + std::to_string(service.port()), "");
  service.set_script([&](const auto&) {
    return ScriptedAnswer{
        .pieces = {AiTestService::text_chunk("OK"), AiTestService::stop_chunk(), AiTestService::done()}};
  });
  ASSERT_TRUE(explain(std::nullopt, AiServiceMode::custom).has_value());
  const auto request = service.received().at(0);
  EXPECT_EQ(request.headers.count("Authorization"), 0u);
  EXPECT_EQ(nlohmann::json::parse(request.body)["messages"][1]["content"], "Connection test only. Reply with OK.");
}

TEST_F(ExplanationTest, RefusalsBrokenStreamsAndTimeOutsEndWithTheirKinds) {
  configure_custom(service.origin() + "/v1", "sk-1");
  struct Row {
    const char* what;
    ScriptedAnswer answer;
    AiErrorCode expected;
  };
  const std::vector<Row> rows = {
      {"throttled",
       {.status = 429, .pieces = {R"({"error":{"code":"rate_limit_exceeded","param":"model"}})"}},
       AiErrorCode::quotaExceeded},
      {"unauthorised", {.status = 401, .pieces = {"no"}}, AiErrorCode::unauthorized},
      {"no such model", {.status = 404}, AiErrorCode::modelUnavailable},
      {"server error", {.status = 500, .pieces = {std::string(9'000, 'x')}}, AiErrorCode::providerRejected},
      {"connection lost halfway through the answer",
       {.pieces = {AiTestService::text_chunk("par")}, .drop_after_pieces = true},
       AiErrorCode::incompleteStream},
      {"ended without done", {.pieces = {AiTestService::text_chunk("par")}}, AiErrorCode::incompleteStream},
  };
  for (const Row& row : rows) {
    service.set_script([&](const auto&) { return row.answer; });
    test_support::LogCapture log;
    auto result = explain(cleanup_context(), AiServiceMode::custom);
    ASSERT_FALSE(result.has_value()) << row.what;
    EXPECT_EQ(result.error(), row.expected) << row.what;
    EXPECT_THAT(log.events("ai_request_failed"),
                ElementsAre(MatchesRegex("ai_request_failed operation_id=[-0-9a-f]{36} elapsed_ms=[0-9]+ reason=" +
                                         std::string(ai_error_log_name(row.expected)))))
        << row.what;
  }
  // Where no answer began, the service was never reached.
  const test_support::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  configure_custom("https://" + refusing.address() + "/v1", "sk-1");
  EXPECT_EQ(explain(cleanup_context(), AiServiceMode::custom).error(), AiErrorCode::connectionFailed);
}

TEST_F(ExplanationTest, AStreamThatStallsTimesOut) {
  service.set_script([&](const auto&) {
    return ScriptedAnswer{.pieces = {AiTestService::text_chunk("a")}, .hang_after_pieces = true};
  });
  // The time-out runs on the test's clock, moved past it once the first piece has arrived: a slow
  // start of the exchange cannot end it before that piece.
  HttpsRequest request{.url = service.origin() + "/v1/chat/completions", .body = "{}", .total_timeout = 1s};
  const AiDeltaSink stalling = [&](AiDeltaKind kind, std::string_view piece) {
    const bool kept = sink(kind, piece);
    time.advance(2s);
    return kept;
  };
  AiStreamAccounting accounting;
  auto result = run_ai_stream_exchange(services.clock, *services.transport, request, false, "op", accounting, stalling, nullptr);
  EXPECT_EQ(result.error(), AiErrorCode::timeout);
  EXPECT_EQ(text, "a");
}

TEST_F(ExplanationTest, CancelMidStreamEndsPromptlyAndNothingFollows) {
  configure_custom(service.origin() + "/v1", "sk-1");
  service.set_script([&](const auto&) {
    return ScriptedAnswer{.pieces = {AiTestService::text_chunk("first")}, .hang_after_pieces = true};
  });
  const std::string id = services.runtime->begin().value();
  std::atomic<bool> first_seen{false};
  const AiDeltaSink watching = [&](AiDeltaKind kind, std::string_view piece) {
    first_seen = true;
    first_seen.notify_all();
    return sink(kind, piece);
  };
  test_support::LogCapture log;
  std::thread canceller([&] {
    first_seen.wait(false);
    ASSERT_TRUE(services.runtime->cancel(id).has_value());
  });
  // A cancel that did not reach the hanging stream would hold the test until the run's limit.
  auto result = run_ai_explanation(
      services, {.id = id, .request = {cleanup_context(), "en-US"}, .expected_mode = AiServiceMode::custom}, watching);
  canceller.join();
  EXPECT_EQ(result.error(), AiErrorCode::cancelled);
  EXPECT_EQ(text, "first");
  EXPECT_THAT(log.events("ai_stream_finished"), Contains(HasSubstr("outcome=cancelled reason=Some(Cancelled)")));
  EXPECT_THAT(log.events("ai_request_cancelled"),
              Contains(MatchesRegex("ai_request_cancelled operation_id=" + id + " elapsed_ms=[0-9]+")));
  EXPECT_EQ(services.runtime->entry_count(), 0u);
}

TEST_F(ExplanationTest, TheOfficialServiceNeedsConsentAndGetsASignedRequest) {
  configure_free(false);
  auto refused = explain(cleanup_context(), AiServiceMode::free, metadata());
  EXPECT_EQ(refused.error(), AiErrorCode::notConfigured);
  EXPECT_TRUE(service.received().empty());  // nothing left the machine

  configure_free(true);
  EXPECT_EQ(explain(std::nullopt, AiServiceMode::free, metadata()).error(), AiErrorCode::invalidContext);
  EXPECT_EQ(explain(cleanup_context(), AiServiceMode::free).error(), AiErrorCode::invalidContext);
  EXPECT_EQ(explain(cleanup_context(), AiServiceMode::custom, metadata()).error(), AiErrorCode::invalidConfiguration);
  EXPECT_TRUE(service.received().empty());

  service.set_script([&](const auto&) {
    return ScriptedAnswer{
        .headers = {{"X-Request-ID", "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B"}},
        .pieces = {AiTestService::text_chunk("Yes."), AiTestService::stop_chunk(), AiTestService::done()}};
  });
  test_support::LogCapture log;
  ASSERT_TRUE(explain(cleanup_context(), AiServiceMode::free, metadata()).has_value());
  // The service's own name for the request, in its lower-case form.
  EXPECT_THAT(log.events("ai_official_request"),
              ElementsAre(MatchesRegex("ai_official_request operation_id=[-0-9a-f]{36} "
                                       "request_id=6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b")));
  EXPECT_THAT(log.events("ai_official_request_policy"),
              ElementsAre(MatchesRegex("ai_official_request_policy operation_id=[-0-9a-f]{36} language=en-US")));
  const auto request = service.received().at(0);
  EXPECT_EQ(request.path, "/api/v1/ai/explanations");
  auto header = [&](const char* name) { return request.headers.find(name)->second; };
  // The service can rebuild the canonical text from what it received and check the signature.
  const std::string canonical = "QMR-HMAC-SHA256\n12345678\n" + header("x-quillmere-install-id") + "\n1.0.0\nen-US\n" +
                                header("x-request-id") + "\nportable\nDebian 12\nUTC\n" +
                                header("x-quillmere-timestamp") + "\n" + header("x-quillmere-nonce") + "\nPOST\n" +
                                service.origin() + "\n/api/v1/ai/explanations\n" + sha256_hex(request.body);
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  unsigned char mac[32];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), 32, reinterpret_cast<const unsigned char*>(canonical.data()), canonical.size(), mac,
       &length);
  EXPECT_EQ(header("x-quillmere-signature"), base64url(std::string_view(reinterpret_cast<char*>(mac), length)));
  EXPECT_EQ(header("x-quillmere-nonce").size(), 22u);
  const auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body["systemPrompt"], render_ai_subject_prompt("en-US", cleanup_context()));
  EXPECT_EQ(body["context"]["subject"]["module"], "cleanup");
}

TEST_F(ExplanationTest, AnOfficialRefusalNamedInTheBodyBecomesItsOwnKind) {
  configure_free(true);
  service.set_script([&](const auto&) {
    return ScriptedAnswer{.status = 400, .pieces = {R"({"error":{"code":"AI_DAILY_LIMIT_REACHED"}})"}};
  });
  EXPECT_EQ(explain(cleanup_context(), AiServiceMode::free, metadata()).error(), AiErrorCode::freeDailyLimit);
  service.set_script([&](const auto&) {
    return ScriptedAnswer{.status = 429, .headers = {{"x-quillmere-ai-error-code", "AI_RATE_LIMITED"}}};
  });
  EXPECT_EQ(explain(cleanup_context(), AiServiceMode::free, metadata()).error(), AiErrorCode::freeRateLimited);
}

TEST_F(ExplanationTest, TheQuotaIsReadAndAbandonedWhenTheAssistantIsSwitchedOff) {
  const std::string quota =
      R"({"success":true,"data":{"available":true,"dailyLimit":20,"remaining":17,"cooldownSeconds":0,)"
      R"("nextAllowedAt":"now","resetAt":"tomorrow","serverTime":"now","activeRequests":0,)"
      R"("maxConcurrentRequests":2,"policyVersion":"1","promptVersion":"1"}})";
  service.set_script([&](const auto&) { return ScriptedAnswer{.pieces = {quota}}; });
  auto generation = services.runtime->subscribe_cancel_generation().value();
  test_support::LogCapture log;
  auto read = fetch_ai_quota(services.clock, services.official, *services.transport, metadata(), generation);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->remaining, 17u);
  EXPECT_FALSE(read->unavailable_reason.has_value());
  const std::string id =
      "request_id=[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12} duration_ms=[0-9]+";
  EXPECT_THAT(log.events("ai_quota_completed"),
              ElementsAre(MatchesRegex("ai_quota_completed " + id +
                                       " status=Some\\(200\\) available=true remaining=17 daily_limit=20")));

  struct Row {
    ScriptedAnswer answer;
    AiErrorCode expected;
  };
  for (const Row& row : std::vector<Row>{
           {{.status = 429, .headers = {{"x-quillmere-ai-error-code", "AI_RATE_LIMITED"}}},
            AiErrorCode::freeRateLimited},
           {{.status = 503, .headers = {{"x-quillmere-ai-error-code", "ai_rate_limited"}}},
            AiErrorCode::freeUnavailable},
           {{.pieces = {std::string(8'193, ' ')}}, AiErrorCode::responseTooLarge},
           {{.pieces = {R"({"success":false,"data":{}})"}}, AiErrorCode::invalidStream},
           {{.pieces = {R"({"success":true})"}}, AiErrorCode::invalidStream},
           // The service's own cancellation is a failure of the query like any other.
           {{.status = 409, .headers = {{"x-quillmere-ai-error-code", "AI_CANCELLED"}}}, AiErrorCode::cancelled},
       }) {
    service.set_script([&](const auto&) { return row.answer; });
    EXPECT_EQ(fetch_ai_quota(services.clock, services.official, *services.transport, metadata(), generation).error(), row.expected);
  }
  EXPECT_THAT(log.events("ai_quota_failed"),
              ElementsAre(MatchesRegex("ai_quota_failed " + id +
                                       " status=Some\\(429\\) stage=http_status "
                                       "reason=FreeRateLimited"),
                          MatchesRegex(".* status=Some\\(503\\) stage=http_status reason=FreeUnavailable"),
                          MatchesRegex(".* status=Some\\(200\\) stage=read_body reason=ResponseTooLarge"),
                          MatchesRegex(".* status=Some\\(200\\) stage=decode reason=InvalidStream"),
                          MatchesRegex(".* status=Some\\(200\\) stage=decode reason=InvalidStream"),
                          MatchesRegex(".* status=Some\\(409\\) stage=http_status reason=Cancelled")));

  // The preference is turned off once the service holds the request open.
  std::promise<void> asked;
  std::atomic<bool> answered_once{false};
  service.set_script([&](const auto&) {
    if (!answered_once.exchange(true)) asked.set_value();
    return ScriptedAnswer{.hang_after_pieces = true};
  });
  std::thread off([&, held = asked.get_future()] {
    EXPECT_EQ(held.wait_for(test_support::patience()), std::future_status::ready);
    ASSERT_TRUE(services.runtime->save_preference(false).has_value());
  });
  EXPECT_EQ(fetch_ai_quota(services.clock, services.official, *services.transport, metadata(), generation).error(),
            AiErrorCode::cancelled);
  off.join();
  // Switched off, the query was abandoned, not failed: no line of its own.
  EXPECT_EQ(log.events("ai_quota_failed").size(), 6U);
}

TEST(OfficialServiceTest, ChecksTheFormOfEveryHeaderValue) {
  const OfficialServiceConstants constants{"https://ai.example", std::string(kKey32), "12345678", "QMR-HMAC-SHA256"};
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  auto with = [&](std::function<void(AiClientMetadata&)> change) {
    AiClientMetadata m = metadata();
    change(m);
    return build_signed_official_ai_request(constants, m, id, "GET", "/p", {}, 1'700'000'000).has_value();
  };
  EXPECT_TRUE(with([](auto&) {}));
  EXPECT_TRUE(with([](auto& m) { m.app_version.assign(64, 'v'); }));
  EXPECT_FALSE(with([](auto& m) { m.app_version.assign(65, 'v'); }));
  EXPECT_FALSE(with([](auto& m) { m.timezone = "Europe/Berlin,UTC"; }));
  EXPECT_FALSE(with([](auto& m) { m.os_version.clear(); }));
  EXPECT_FALSE(with([](auto& m) { m.locale = "en_US"; }));
  EXPECT_FALSE(with([](auto& m) { m.install_id = "12345"; }));
  EXPECT_TRUE(is_valid_ai_language_tag("zh-Hant-TW"));
  EXPECT_FALSE(is_valid_ai_language_tag("e"));
  EXPECT_FALSE(is_valid_ai_language_tag("en--US"));
  EXPECT_FALSE(is_valid_ai_language_tag("1a-US"));
  EXPECT_FALSE(official_ai_service_available({"http://ai.example", std::string(kKey32), "1", "l"}));
  EXPECT_FALSE(official_ai_service_available({"https://ai.example/v1", std::string(kKey32), "1", "l"}));
  EXPECT_FALSE(official_ai_service_available({"https://ai.example", "short", "1", "l"}));
  EXPECT_TRUE(official_ai_service_available({"https://ai.example/", std::string(kKey32), "1", "l"}));
  EXPECT_FALSE(official_ai_service_available(built_in_official_service_constants()));
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace quillmere::core::assistant
