#include "core/assistant/stream.h"

#include <nlohmann/json.hpp>

#include <array>
#include <expected>

#include "base/text/utf8_text.h"

namespace quillmere::core::assistant {

namespace {

constexpr std::array<std::pair<std::string_view, AiErrorCode>, 18> kServiceCodes{{
    {"AI_SERVICE_DISABLED", AiErrorCode::freeUnavailable},
    {"AI_QUOTA_UNAVAILABLE", AiErrorCode::freeUnavailable},
    {"AI_GLOBAL_LIMIT_REACHED", AiErrorCode::freeUnavailable},
    {"AI_UPSTREAM_UNAVAILABLE", AiErrorCode::freeUnavailable},
    {"AI_DAILY_LIMIT_REACHED", AiErrorCode::freeDailyLimit},
    {"AI_RATE_LIMITED", AiErrorCode::freeRateLimited},
    {"AI_CONCURRENCY_LIMITED", AiErrorCode::freeConcurrent},
    {"AI_CLOCK_SKEW", AiErrorCode::freeClockSkew},
    {"AI_SIGNATURE_INVALID", AiErrorCode::freeSignatureInvalid},
    {"AI_REQUEST_EXISTS", AiErrorCode::freeRequestExists},
    {"AI_REQUEST_CONFLICT", AiErrorCode::freeRequestExists},
    {"AI_REPLAY_DETECTED", AiErrorCode::freeRequestExists},
    {"AI_ARCHIVE_UNAVAILABLE", AiErrorCode::freeArchiveUnavailable},
    {"AI_INVALID_CONTEXT", AiErrorCode::invalidContext},
    {"AI_CONTEXT_TOO_LARGE", AiErrorCode::invalidContext},
    {"AI_UPSTREAM_TIMEOUT", AiErrorCode::timeout},
    {"AI_INCOMPLETE_STREAM", AiErrorCode::incompleteStream},
    {"AI_CANCELLED", AiErrorCode::cancelled},
}};

constexpr std::array<std::string_view, 5> kBodyNames{"Json", "Invalid", "TooLarge", "ReadFailed", "Timeout"};
constexpr std::array<std::string_view, 7> kParameterNames{
    "Thinking", "EnableThinking", "ReasoningEffort", "StreamOptions", "Model", "Messages", "Unknown"};
constexpr std::array<std::string_view, 8> kCodeNames{
    "UnsupportedParameter", "InvalidRequest", "InvalidApiKey",         "InsufficientQuota",
    "RateLimitExceeded",    "ModelNotFound",  "ContextLengthExceeded", "Unknown"};

ProviderErrorParameter parameter_of(std::string_view p) {
  if (p == "thinking") return ProviderErrorParameter::Thinking;
  if (p == "enable_thinking") return ProviderErrorParameter::EnableThinking;
  if (p == "reasoning_effort" || p == "reasoning.effort") return ProviderErrorParameter::ReasoningEffort;
  if (p == "stream_options" || p == "stream_options.include_usage") return ProviderErrorParameter::StreamOptions;
  if (p == "model") return ProviderErrorParameter::Model;
  if (p == "messages") return ProviderErrorParameter::Messages;
  return ProviderErrorParameter::Unknown;
}

ProviderErrorCode code_of(std::string_view c) {
  if (c == "unsupported_parameter") return ProviderErrorCode::UnsupportedParameter;
  if (c == "invalid_request_error") return ProviderErrorCode::InvalidRequest;
  if (c == "invalid_api_key") return ProviderErrorCode::InvalidApiKey;
  if (c == "insufficient_quota") return ProviderErrorCode::InsufficientQuota;
  if (c == "rate_limit_exceeded") return ProviderErrorCode::RateLimitExceeded;
  if (c == "model_not_found") return ProviderErrorCode::ModelNotFound;
  if (c == "context_length_exceeded") return ProviderErrorCode::ContextLengthExceeded;
  return ProviderErrorCode::Unknown;
}

ProviderDiagnostic classify_ai_provider_error(const nlohmann::json& error) {
  ProviderDiagnostic d;
  if (!error.is_object()) return d;
  if (auto code = error.find("code"); code != error.end() && code->is_string()) {
    d.code = code_of(code->get_ref<const std::string&>());
    d.official_error = map_ai_service_error_code(code->get_ref<const std::string&>());
  }
  if (auto param = error.find("param"); param != error.end() && param->is_string()) {
    d.parameter = parameter_of(param->get_ref<const std::string&>());
  }
  return d;
}

std::optional<std::uint64_t> token_count(const nlohmann::json& usage, const char* key) {
  auto it = usage.find(key);
  if (it == usage.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

const std::string* non_empty_string(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<AiErrorCode> handle_event(AiStreamAccounting& a, const AiDeltaSink& sink) {
  std::string data = std::move(a.event_data);
  a.event_data.clear();
  if (data.empty() || a.done) return std::nullopt;
  const auto trimmed =
      data.find_first_not_of(" \t\r\n") == std::string::npos
          ? std::string_view{}
          : std::string_view(data).substr(data.find_first_not_of(" \t\r\n"),
                                          data.find_last_not_of(" \t\r\n") - data.find_first_not_of(" \t\r\n") + 1);
  if (trimmed == "[DONE]") {
    a.done = true;
    return std::nullopt;
  }
  nlohmann::json chunk = nlohmann::json::parse(data, nullptr, false);
  if (chunk.is_discarded()) return AiErrorCode::invalidStream;
  if (!chunk.is_object()) return AiErrorCode::invalidStream;
  if (auto error = chunk.find("error"); error != chunk.end() && !error->is_null()) {
    a.provider_diagnostic = classify_ai_provider_error(*error);
    return AiErrorCode::providerRejected;
  }
  if (auto usage = chunk.find("usage"); usage != chunk.end() && usage->is_object()) {
    a.prompt_tokens = token_count(*usage, "prompt_tokens");
    a.completion_tokens = token_count(*usage, "completion_tokens");
  }
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  const nlohmann::json& choice = choices->front();
  if (!choice.is_object()) return std::nullopt;
  const nlohmann::json empty_object = nlohmann::json::object();
  const auto delta_it = choice.find("delta");
  const nlohmann::json& delta = delta_it != choice.end() ? *delta_it : empty_object;
  const std::string* reasoning = non_empty_string(delta, "reasoning_content");
  if (reasoning == nullptr) reasoning = non_empty_string(delta, "reasoning");
  if (reasoning != nullptr) {
    a.reasoning_bytes += reasoning->size();
    if (a.reasoning_bytes > kAiReasoningTextLimit) return AiErrorCode::responseTooLarge;
    if (!sink(AiDeltaKind::reasoning, *reasoning)) return AiErrorCode::cancelled;
  }
  if (const std::string* text = non_empty_string(delta, "content")) {
    a.text_bytes += text->size();
    if (a.text_bytes > kAiAnswerTextLimit) return AiErrorCode::responseTooLarge;
    if (!sink(AiDeltaKind::text, *text)) return AiErrorCode::cancelled;
  }
  if (auto finish = choice.find("finish_reason"); finish != choice.end() && finish->is_string()) {
    switch (parse_ai_finish_reason(finish->get_ref<const std::string&>()).kind) {
      case AiFinishKind::stop:
        a.stop = true;
        break;
      case AiFinishKind::length:
        a.length = true;
        break;
      case AiFinishKind::other:
        return AiErrorCode::incompleteStream;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string ProviderDiagnostic::printed() const {
  return "ProviderDiagnostic { official_error: " +
         (official_error ? "Some(" + std::string(ai_error_log_name(*official_error)) + ")" : std::string("None")) +
         ", body: " + std::string(kBodyNames[static_cast<std::size_t>(body)]) +
         ", code: " + std::string(kCodeNames[static_cast<std::size_t>(code)]) +
         ", parameter: " + std::string(kParameterNames[static_cast<std::size_t>(parameter)]) + " }";
}

AiFinishReason parse_ai_finish_reason(std::string_view text) {
  if (text == "stop") return {.kind = AiFinishKind::stop};
  if (text == "length") return {.kind = AiFinishKind::length};
  return {.kind = AiFinishKind::other, .raw = std::string(text)};
}

std::optional<AiErrorCode> map_ai_service_error_code(std::string_view code) {
  for (const auto& [text, kind] : kServiceCodes) {
    if (text == code) return kind;
  }
  return std::nullopt;
}

ProviderDiagnostic parse_ai_provider_error_body(std::string_view body) {
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) return ProviderDiagnostic{.body = ProviderErrorBody::Invalid};
  const nlohmann::json error = value.is_object() && value.contains("error") ? value["error"] : nlohmann::json();
  return classify_ai_provider_error(error);
}

std::optional<AiErrorCode> process_ai_stream_chunk(AiStreamAccounting& a, std::string_view chunk,
                                                   const AiDeltaSink& sink) {
  a.line_buffer.append(chunk);
  std::size_t start = 0;
  std::optional<AiErrorCode> result;
  while (true) {
    if (start == a.line_buffer.size()) break;
    const auto feed = a.line_buffer.find('\n', start);
    if (feed == std::string::npos) {
      if (a.line_buffer.size() - start > kAiStreamLineLimit) result = AiErrorCode::responseTooLarge;
      break;
    }
    std::string_view line(a.line_buffer.data() + start, feed - start + 1);
    start = feed + 1;
    if (!base::text::is_valid_utf8(line)) {
      result = AiErrorCode::invalidStream;
      break;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      if ((result = handle_event(a, sink))) break;
      continue;
    }
    if (line.starts_with("data:")) {
      std::string_view rest = line.substr(5);
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (!a.event_data.empty()) a.event_data.push_back('\n');
      a.event_data.append(rest);
      if (a.event_data.size() > kAiStreamEventLimit) {
        result = AiErrorCode::responseTooLarge;
        break;
      }
    }
  }
  a.line_buffer.erase(0, start);
  return result;
}

std::expected<AiTokenUsage, AiErrorCode> decide_ai_stream_end(const AiStreamAccounting& a) {
  if (a.length) return std::unexpected(AiErrorCode::outputLimit);
  if (a.done && a.stop) {
    if (a.text_bytes == 0) return std::unexpected(AiErrorCode::emptyResponse);
    return AiTokenUsage{a.prompt_tokens, a.completion_tokens};
  }
  return std::unexpected(AiErrorCode::incompleteStream);
}

}  // namespace quillmere::core::assistant
