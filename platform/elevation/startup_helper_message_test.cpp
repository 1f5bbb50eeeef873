#include "platform/elevation/startup_helper_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/elevation/helper_item_test_support.h"

namespace quillmere::platform::elevation {
namespace {

using error::MutationState;
using error::PlatformErrorCode;

const std::string kNonce = "0123456789abcdef0123456789abcdef";

StartupHelperRequest request_of(std::size_t count, StartupWireState state = StartupWireState::disabled) {
  StartupHelperRequest request{std::string(kStartupProtocol), kNonce, {}};
  for (std::size_t i = 0; i < count; ++i) {
    request.items.push_back({"windows.scheduled_tasks", "task:\\Updater", std::string(64, 'a'), state});
  }
  return request;
}

std::string request_text(const std::string& nonce, const std::string& state, std::size_t count = 1) {
  std::string items;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) items += ",";
    items += R"({"sourceId":"s","providerItemId":"p","expectedArtifactDigest":"d","desiredState":")" + state + "\"}";
  }
  return R"({"protocol":"quillmere-startup-helper-v4","nonce":")" + nonce + R"(","items":[)" + items + "]}";
}

std::string response_with(const std::string& items, const std::string& nonce = kNonce) {
  return R"({"protocol":"quillmere-startup-helper-v4","nonce":")" + nonce + R"(","items":)" + items + "}";
}

TEST(StartupHelperMessageTest, DocumentsAreWrittenInFixedFormAndReadBack) {
  const StartupHelperRequest request = request_of(1);
  const auto text = serialize_startup_helper_request(request);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"protocol":"quillmere-startup-helper-v4","nonce":")" + kNonce +
                       R"(","items":[{"sourceId":"windows.scheduled_tasks","providerItemId":"task:\\Updater",)"
                       R"("expectedArtifactDigest":")" +
                       std::string(64, 'a') + R"(","desiredState":"disabled"}]})");
  EXPECT_EQ(accept_startup_helper_request(*text).value(), request);

  // A success item has no diagnostic member; a failure item has one.
  const StartupHelperResponse response{
      std::string(kStartupProtocol),
      kNonce,
      {{StartupWireOutcome{StartupWireState::enabled, StartupWireState::not_applicable, true}, std::nullopt,
        std::nullopt, false},
       startup_failure_item(error::make_platform_error(PlatformErrorCode::ItemChanged,
                                                       "startup helper target changed after preflight"))}};
  const auto written = serialize_startup_helper_response(response);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(
      *written,
      response_with(R"([{"outcome":{"previousState":"enabled","configuredState":"notApplicable","verified":true},)"
                    R"("errorCode":null,"mutationPossible":false},)"
                    R"({"outcome":null,"errorCode":"itemChanged","diagnostic":"startup helper target changed )"
                    R"(after preflight","mutationPossible":false}])"));
  EXPECT_EQ(accept_startup_helper_response(*written, request_of(2)).value(), response);
}

TEST(StartupHelperMessageTest, FailureDiagnosticIsBounded) {
  const std::string marker = "\xE2\x80\xA6[truncated]";
  const auto item_for = [](std::string diagnostic) {
    return startup_failure_item(
        error::make_platform_error(PlatformErrorCode::Io, std::move(diagnostic), MutationState::MayHaveChanged));
  };
  EXPECT_EQ(item_for(std::string(1024, 'd')).diagnostic, std::string(1024, 'd'));
  EXPECT_EQ(item_for(std::string(1025, 'd')).diagnostic, std::string(1024, 'd') + marker);
  EXPECT_TRUE(item_for("x").mutation_possible);
}

TEST(StartupHelperMessageTest, HelperChecksTheRequestBeforeActing) {
  struct Case {
    std::string bytes;
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {request_text(kNonce, "removed"), nullptr},
      {request_text("0123456789ABCDEF0123456789ABCDEF", "enabled"), nullptr},
      {request_text(kNonce, "enabled", 128), nullptr},
      {request_text(kNonce, "enabled", 129), "startup helper batch payload is invalid"},
      {request_text(kNonce, "unknown"), "startup helper batch payload is invalid"},
      {request_text(kNonce, "notApplicable"), "startup helper batch payload is invalid"},
      {R"({"protocol":"quillmere-startup-helper-v4","nonce":")" + kNonce + R"(","items":[]})",
       "startup helper batch payload is invalid"},
      {request_text(kNonce.substr(1), "enabled"), "startup helper request protocol is invalid"},
      {request_text(kNonce.substr(1) + "g", "enabled"), "startup helper request protocol is invalid"},
      {request_text(kNonce, "Enabled"), "startup helper message is invalid"},
      {request_text(kNonce, "enabled") + " x", "startup helper message is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 200));
    const auto accepted = accept_startup_helper_request(c.bytes);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(accepted.has_value()) << accepted.error().diagnostic;
    } else {
      ASSERT_FALSE(accepted.has_value());
      EXPECT_EQ(accepted.error().diagnostic, c.refusal);
    }
  }
  for (const std::size_t count : {std::size_t{0}, std::size_t{129}}) {
    EXPECT_EQ(serialize_startup_helper_request(request_of(count)).error().diagnostic,
              "startup helper batch size is invalid");
  }
}

TEST(StartupHelperMessageTest, ApplicationRefusesAWrongResponseAsPossiblyChanged) {
  struct Case {
    std::string bytes;
    const char* refusal;
    StartupResponseMismatch mismatch = StartupResponseMismatch::none;
  };
  const std::vector<Case> cases = {
      {response_with("[{}]"), nullptr},
      {response_with(R"([["itemChanged"]])"), "startup helper message is invalid"},
      {response_with(R"([{"outcome":{"previousState":null,"configuredState":"enabled","verified":true}}])"),
       "startup helper message is invalid"},
      {response_with(R"([{"outcome":{"configuredState":"enabled","verified":true}}])"),
       "startup helper message is invalid"},
      {response_with(R"([{"mutationPossible":false,"note":1}])"), "startup helper message is invalid"},
      {response_with("[{}]", "0123456789ABCDEF0123456789ABCDEF"), "startup helper response correlation failed",
       StartupResponseMismatch::correlation},
      {response_with("[{},{}]"), "startup helper response item count is invalid", StartupResponseMismatch::item_count},
      {std::string(kStartupDocumentLimit + 1, ' '), "startup helper message exceeds its size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 200));
    auto mismatch = StartupResponseMismatch::item_count;
    const auto accepted = accept_startup_helper_response(c.bytes, request_of(1), &mismatch);
    EXPECT_EQ(mismatch, c.mismatch);
    item_fixtures::expect_response_accepted_or_refused(accepted, c.refusal);
  }
}

// An item's members read as the helper may space them: null is absent, and an empty diagnostic is
// the helper's own text, which the application passes on instead of its fallback.
TEST(StartupHelperMessageTest, OptionalItemMembersReadNullAsAbsentAndKeepAnEmptyDiagnostic) {
  const auto accepted = accept_startup_helper_response(
      response_with("[{\"outcome\": \n\tnull,\"errorCode\":\"accessDenied\",\"diagnostic\":\"\"},"
                    "{\"outcome\":{\"previousState\":\"removed\",\"configuredState\":\"notApplicable\","
                    "\"verified\":false},\"errorCode\": null}]"),
      request_of(2));
  ASSERT_TRUE(accepted.has_value()) << accepted.error().diagnostic;
  const auto& items = accepted->items;
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0],
            (StartupHelperResponseItem{std::nullopt, WireErrorCode{PlatformErrorCode::AccessDenied}, "", false}));
  EXPECT_EQ(interpret_startup_response_item(items[0]).error().diagnostic, "");
  EXPECT_EQ(items[1].outcome, (StartupWireOutcome{StartupWireState::removed, StartupWireState::not_applicable, false}));
  EXPECT_EQ(items[1].error_code, std::nullopt);
  EXPECT_EQ(items[1].diagnostic, std::nullopt);
}

TEST(StartupHelperMessageTest, EachItemIsInterpretedByItsShape) {
  const StartupWireOutcome outcome{StartupWireState::enabled, StartupWireState::disabled, true};
  using Case = item_fixtures::ItemCase<StartupHelperResponseItem>;
  const std::vector<Case> cases = {
      {{outcome, std::nullopt, std::nullopt, true}, true, {}, {}, ""},
      {{},
       false,
       PlatformErrorCode::InvalidData,
       MutationState::NotAttempted,
       "startup helper returned no change outcome"},
      {{outcome, WireErrorCode{PlatformErrorCode::Unsupported}, std::nullopt, false},
       false,
       PlatformErrorCode::Unsupported,
       MutationState::NotAttempted,
       "startup helper rejected the requested change"},
      {{std::nullopt, WireErrorCode{PlatformErrorCode::Io}, "disk gone", true},
       false,
       PlatformErrorCode::Io,
       MutationState::MayHaveChanged,
       "disk gone"},
  };
  item_fixtures::expect_items_interpreted(
      cases, [](const auto& item) { return interpret_startup_response_item(item); }, outcome);
}

}  // namespace
}  // namespace quillmere::platform::elevation
