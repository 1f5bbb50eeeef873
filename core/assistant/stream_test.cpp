#include "core/assistant/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quillmere::core::assistant {
namespace {

struct Parsed {
  std::optional<AiErrorCode> stopped;
  std::string text;
  std::string reasoning;
  AiStreamAccounting accounting;
  std::expected<AiTokenUsage, AiErrorCode> end() const { return decide_ai_stream_end(accounting); }
};

// Feeds the pieces in order, as the network would split them.
Parsed feed(const std::vector<std::string>& pieces) {
  Parsed p;
  const AiDeltaSink sink = [&](AiDeltaKind kind, std::string_view text) {
    (kind == AiDeltaKind::text ? p.text : p.reasoning).append(text);
    return true;
  };
  for (const auto& piece : pieces) {
    if ((p.stopped = process_ai_stream_chunk(p.accounting, piece, sink))) break;
  }
  return p;
}

std::string content(const std::string& text) {
  return R"(data: {"choices":[{"delta":{"content":")" + text + "\"}}]}\n\n";
}
const std::string kStop = "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
const std::string kDone = "data: [DONE]\n\n";

TEST(AiStreamTest, JoinsLinesAcrossAnySplitAndEndsOnDone) {
  const std::string whole = content("caf\xC3\xA9 ") + content("ok") + kStop + kDone;
  // Every split point, the middle of the two-byte character among them.
  for (std::size_t at = 1; at < whole.size(); ++at) {
    const Parsed p = feed({whole.substr(0, at), whole.substr(at)});
    EXPECT_EQ(p.text, "caf\xC3\xA9 ok") << at;
    EXPECT_TRUE(p.end().has_value()) << at;
  }
  const Parsed crlf = feed({"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n" + kStop + kDone});
  EXPECT_EQ(crlf.text, "a");
}

TEST(AiStreamTest, ReadsEventsAsTheFramingSays) {
  struct Row {
    const char* what;
    std::vector<std::string> pieces;
    std::string text;
    std::string reasoning;
    std::optional<AiErrorCode> result;  // none: success
  };
  const std::vector<Row> rows = {
      {"no space after the colon",
       {"data:{\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n" + kStop + kDone},
       "x",
       "",
       std::nullopt},
      {"two data lines joined",
       {"data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"y\"}}]}\n\n" + kStop + kDone},
       "y",
       "",
       std::nullopt},
      {"comments and names ignored",
       {": ping\nevent: message\n\n" + content("z") + kStop + kDone},
       "z",
       "",
       std::nullopt},
      {"reasoning_content wins over reasoning",
       {"data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r1\",\"reasoning\":\"r2\",\"content\":\"t\"}}]}\n\n" +
        kStop + kDone},
       "t",
       "r1",
       std::nullopt},
      {"only reasoning",
       {"data: {\"choices\":[{\"delta\":{\"reasoning\":\"r\"}}]}\n\n" + kStop + kDone},
       "",
       "r",
       AiErrorCode::emptyResponse},
      {"no done", {content("a") + kStop}, "a", "", AiErrorCode::incompleteStream},
      {"last event without its blank line",
       {content("a") + kStop + "data: [DONE]\n"},
       "a",
       "",
       AiErrorCode::incompleteStream},
      {"length wins",
       {content("a") + "data: {\"choices\":[{\"finish_reason\":\"length\"}]}\n\n" + kStop + kDone},
       "a",
       "",
       AiErrorCode::outputLimit},
      {"content filter",
       {content("a") + "data: {\"choices\":[{\"finish_reason\":\"content_filter\"}]}\n\n"},
       "a",
       "",
       AiErrorCode::incompleteStream},
      {"error event",
       {content("a") + "data: {\"error\":{\"code\":\"rate_limit_exceeded\"}}\n\n"},
       "a",
       "",
       AiErrorCode::providerRejected},
      {"not JSON", {"data: {oops\n\n"}, "", "", AiErrorCode::invalidStream},
      {"not UTF-8", {"data: \xff\n\n"}, "", "", AiErrorCode::invalidStream},
      {"data after done ignored", {content("a") + kStop + kDone + "data: {oops\n\n"}, "a", "", std::nullopt},
      {"a line too long", {std::string(65'537, 'x')}, "", "", AiErrorCode::responseTooLarge},
      {"answer of 32768 bytes",
       {content(std::string(32'768, 'a')) + kStop + kDone},
       std::string(32'768, 'a'),
       "",
       std::nullopt},
      {"answer of 32769 bytes",
       {content(std::string(32'768, 'a')) + content("b")},
       std::string(32'768, 'a'),
       "",
       AiErrorCode::responseTooLarge},
  };
  for (const Row& row : rows) {
    const Parsed p = feed(row.pieces);
    EXPECT_EQ(p.text, row.text) << row.what;
    EXPECT_EQ(p.reasoning, row.reasoning) << row.what;
    const std::optional<AiErrorCode> result = p.stopped ? p.stopped
                                              : p.end() ? std::nullopt
                                                        : std::optional(p.end().error());
    EXPECT_EQ(result, row.result) << row.what;
  }
}

TEST(AiStreamTest, ReadsTheFinishReasonOnce) {
  const std::vector<std::pair<std::string, AiFinishReason>> rows = {
      {"stop", {.kind = AiFinishKind::stop}},
      {"length", {.kind = AiFinishKind::length}},
      {"content_filter", {.kind = AiFinishKind::other, .raw = "content_filter"}},
      {"Stop", {.kind = AiFinishKind::other, .raw = "Stop"}},
      {"stop ", {.kind = AiFinishKind::other, .raw = "stop "}},
      {"", {.kind = AiFinishKind::other, .raw = ""}},
  };
  for (const auto& [text, reason] : rows) EXPECT_EQ(parse_ai_finish_reason(text), reason) << '"' << text << '"';
}

TEST(AiStreamTest, TakesTheLastUsageReport) {
  const Parsed p =
      feed({content("a") + "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":9,\"completion_tokens\":-1}}\n\n" +
            kStop + kDone});
  ASSERT_TRUE(p.end().has_value());
  EXPECT_EQ(p.end()->prompt_tokens, 9u);
  EXPECT_FALSE(p.end()->completion_tokens.has_value());
}

TEST(AiStreamTest, AGoneChannelCancels) {
  AiStreamAccounting a;
  EXPECT_EQ(process_ai_stream_chunk(a, content("a"), [](AiDeltaKind, std::string_view) { return false; }),
            AiErrorCode::cancelled);
}

TEST(ProviderDiagnosticTest, ClassifiesTheErrorBody) {
  EXPECT_EQ(parse_ai_provider_error_body(R"({"error":{"code":"rate_limit_exceeded","param":"model"}})").printed(),
            "ProviderDiagnostic { official_error: None, body: Json, code: RateLimitExceeded, parameter: Model }");
  EXPECT_EQ(parse_ai_provider_error_body(R"({"error":{"code":"AI_DAILY_LIMIT_REACHED"}})").official_error,
            AiErrorCode::freeDailyLimit);
  EXPECT_EQ(parse_ai_provider_error_body("<html>").body, ProviderErrorBody::Invalid);
  EXPECT_FALSE(map_ai_service_error_code("ai_rate_limited").has_value());
}

}  // namespace
}  // namespace quillmere::core::assistant
