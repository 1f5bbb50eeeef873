#include "core/assistant/https_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "core/assistant/ai_test_service.h"
#include "test_support/waiting.h"
#include "platform/host/clock_for_tests.h"

namespace quillmere::core::assistant {
namespace {

using fake_service::AiTestService;
using fake_service::ScriptedAnswer;

// What one exchange with the local HTTPS service ends as: the status seen, or how it failed.
struct TransportExchangeEnd {
  std::optional<long> status;
  std::optional<TransportFailureKind> failure;
  std::string body;
};

TransportExchangeEnd exchange_once(HttpsTransport& transport, const std::string& url, bool allow_plain_http = false) {
  TransportExchangeEnd ended;
  HttpsRequest request{.method = "GET", .url = url, .headers = {}, .body = {}};
  request.allow_plain_http = allow_plain_http;
  // A refusal must come from whom the client talks to, never from a handshake a busy machine
  // slowed past the program's own connect time.
  request.connect_timeout = test_support::patience_in<std::chrono::seconds>();
  request.total_timeout = test_support::patience_in<std::chrono::seconds>();
  const HttpsConsumer consumer{
      .on_head =
          [&](const HttpsResponseHead& head) {
            ended.status = head.status;
            return true;
          },
      .on_chunk =
          [&](std::string_view piece) {
            ended.body.append(piece);
            return true;
          },
  };
  if (auto done = transport.perform(request, consumer, CancelReceiver{}); !done) ended.failure = done.error().kind;
  return ended;
}

// The client every outside service is reached through verifies whom it talks to, speaks only
// HTTPS unless told otherwise, and never follows a redirect the caller did not ask for.
TEST(HttpsTransportTest, OnlyAVerifiedHttpsServerIsTalkedToAndARedirectIsNotFollowed) {
  AiTestService service;
  const platform::host::testing::ClockForTests time;
  const auto trusted = make_curl_https_transport(time.steady(), {.ca_file = service.certificate()});
  const auto system_only = make_curl_https_transport(time.steady(), {});

  service.set_script([](const auto&) { return ScriptedAnswer{.pieces = {"answer"}}; });
  const auto answered = exchange_once(*trusted, service.origin() + "/v1");
  EXPECT_EQ(answered.status, 200);
  EXPECT_EQ(answered.body, "answer");
  EXPECT_FALSE(answered.failure);

  struct Case {
    std::string name;
    HttpsTransport& transport;
    std::string url;
    bool allow_plain_http;
  };
  const std::string plain = "http://127.0.0.1:" + std::to_string(service.port()) + "/v1";
  for (const Case& c : {Case{"an authority the system does not trust", *system_only, service.origin() + "/v1", false},
                        Case{"plain HTTP not allowed", *trusted, plain, false},
                        Case{"another scheme", *trusted, "file:///etc/hostname", true}}) {
    const auto refused = exchange_once(c.transport, c.url, c.allow_plain_http);
    EXPECT_EQ(refused.failure, TransportFailureKind::connection) << c.name;
    EXPECT_FALSE(refused.status) << c.name;
  }

  service.set_script([&](const auto& request) {
    if (request.path == "/moved") return ScriptedAnswer{.pieces = {"followed"}};
    return ScriptedAnswer{.status = 302, .headers = {{"Location", service.origin() + "/moved"}}};
  });
  const auto redirected = exchange_once(*trusted, service.origin() + "/v1");
  EXPECT_EQ(redirected.status, 302);
  EXPECT_EQ(redirected.body.find("followed"), std::string::npos);
  EXPECT_EQ(service.received().back().path, "/v1");
}

// The total time-out is measured on the transport's clock: an answer that stops coming holds the
// exchange while that clock stands short of the limit, and ends it as timed out once the test
// moves the clock there.
TEST(HttpsTransportTest, AnAnswerThatStopsComingTimesOutOnceTheTransportsClockPassesTheLimit) {
  AiTestService service;
  platform::host::testing::ClockForTests time;
  const auto transport = make_curl_https_transport(time.steady(), {.ca_file = service.certificate()});
  service.set_script([](const auto&) { return ScriptedAnswer{.pieces = {"first"}, .hang_after_pieces = true}; });
  HttpsRequest request{.method = "GET", .url = service.origin() + "/v1", .headers = {}, .body = {}};
  request.connect_timeout = test_support::patience_in<std::chrono::seconds>();
  request.total_timeout = std::chrono::minutes(2);
  std::atomic<bool> started{false};
  std::atomic<bool> returned{false};
  const HttpsConsumer consumer{
      .on_head = [](const HttpsResponseHead&) { return true; },
      .on_chunk =
          [&](std::string_view) {
            started = true;
            return true;
          },
  };
  auto performed = std::async(std::launch::async, [&] {
    auto done = transport->perform(request, consumer, CancelReceiver{});
    returned = true;
    return done;
  });
  ASSERT_TRUE(test_support::wait_until([&] { return started.load(); })) << "the first piece did not come";
  time.advance(std::chrono::minutes(2) - std::chrono::milliseconds(1));
  const auto moved = time.steady_reads();
  EXPECT_TRUE(test_support::wait_until([&] { return time.steady_reads() > moved + 1; }));
  EXPECT_FALSE(returned.load());
  time.advance(std::chrono::milliseconds(1));
  const auto done = performed.get();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind, TransportFailureKind::timeout);
}

}  // namespace
}  // namespace quillmere::core::assistant
