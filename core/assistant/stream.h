#pragma once

// The server-sent-event stream both AI services answer with: lines split at
// line feeds across any chunk boundary (a character may be cut between chunks),
// events ended by an empty line, "data:" lines joined, "[DONE]" as the end, and
// every chunk's reasoning and answer text passed on at once, within limits.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "core/assistant/ai_error.h"

namespace quillmere::core::assistant {

inline constexpr std::size_t kAiStreamLineLimit = 65'536;
inline constexpr std::size_t kAiStreamEventLimit = 65'536;
inline constexpr std::uint64_t kAiAnswerTextLimit = 32'768;
inline constexpr std::uint64_t kAiReasoningTextLimit = 262'144;
inline constexpr std::uint64_t kAiStreamBodyLimit = 4'194'304;
inline constexpr std::size_t kAiErrorBodyLimit = 8'192;

enum class ProviderErrorBody : std::uint8_t { Json, Invalid, TooLarge, ReadFailed, Timeout };
enum class ProviderErrorParameter : std::uint8_t {
  Thinking,
  EnableThinking,
  ReasoningEffort,
  StreamOptions,
  Model,
  Messages,
  Unknown
};
enum class ProviderErrorCode : std::uint8_t {
  UnsupportedParameter,
  InvalidRequest,
  InvalidApiKey,
  InsufficientQuota,
  RateLimitExceeded,
  ModelNotFound,
  ContextLengthExceeded,
  Unknown
};

struct ProviderDiagnostic {
  ProviderErrorBody body = ProviderErrorBody::Json;
  ProviderErrorParameter parameter = ProviderErrorParameter::Unknown;
  ProviderErrorCode code = ProviderErrorCode::Unknown;
  std::optional<AiErrorCode> official_error{};

  // "ProviderDiagnostic { official_error: None, body: Json, code: Unknown, parameter: Model }"
  [[nodiscard]] std::string printed() const;
  friend bool operator==(const ProviderDiagnostic&, const ProviderDiagnostic&) = default;
};

// The reason a choice gives for ending, read once where the reply is parsed; what follows
// compares the kind. Any other value keeps its text so a log can show what was sent.
enum class AiFinishKind : std::uint8_t { stop, length, other };
struct AiFinishReason {
  AiFinishKind kind = AiFinishKind::other;
  std::string raw{};  // only for `other`
  friend bool operator==(const AiFinishReason&, const AiFinishReason&) = default;
};
[[nodiscard]] AiFinishReason parse_ai_finish_reason(std::string_view text);

struct AiStreamAccounting {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
  std::string line_buffer;
  std::string event_data;
  std::uint64_t text_bytes = 0;
  std::uint64_t reasoning_bytes = 0;
  std::optional<ProviderDiagnostic> provider_diagnostic;
  bool done = false;
  bool stop = false;
  bool length = false;
  std::uint64_t received_bytes = 0;
};

// The success answer of "ai_explain".
struct AiTokenUsage {
  std::optional<std::uint64_t> prompt_tokens;
  std::optional<std::uint64_t> completion_tokens;
};

enum class AiDeltaKind : std::uint8_t { text, reasoning };
// One message on the page's channel.
struct AiDelta {
  AiDeltaKind kind = AiDeltaKind::text;
  std::string text;
};
// Hands one delta to the page; false when the page's channel is gone.
using AiDeltaSink = std::function<bool(AiDeltaKind, std::string_view)>;

// The service's refusal code (exact text) as an error kind; none for any other text.
[[nodiscard]] std::optional<AiErrorCode> map_ai_service_error_code(std::string_view code);
[[nodiscard]] ProviderDiagnostic parse_ai_provider_error_body(std::string_view body);

// Feeds one received chunk; none to go on, or the kind that ends the stream.
[[nodiscard]] std::optional<AiErrorCode> process_ai_stream_chunk(AiStreamAccounting& accounting, std::string_view chunk,
                                                                 const AiDeltaSink& sink);
// How a stream that stopped being read ended: outputLimit, success, emptyResponse or incompleteStream.
[[nodiscard]] std::expected<AiTokenUsage, AiErrorCode> decide_ai_stream_end(const AiStreamAccounting& accounting);

}  // namespace quillmere::core::assistant

namespace quillmere::base::json {
template <>
struct Record<core::assistant::AiTokenUsage> {
  using T = core::assistant::AiTokenUsage;
  static constexpr std::string_view name = "AiTokenUsage";
  static constexpr auto fields = field_list(
      field("promptTokens", &T::prompt_tokens),
      field("completionTokens", &T::completion_tokens));
};
template <>
struct Enum<core::assistant::AiDeltaKind> {
  static constexpr std::string_view name = "AiDeltaKind";
  static constexpr std::array<std::string_view, 2> names{"text", "reasoning"};
};
template <>
struct Record<core::assistant::AiDelta> {
  using T = core::assistant::AiDelta;
  static constexpr std::string_view name = "AiDelta";
  static constexpr auto fields = field_list(
      field("kind", &T::kind),
      field("text", &T::text));
};
}  // namespace quillmere::base::json
