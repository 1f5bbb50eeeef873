#include "core/assistant/explanation.h"

#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "core/assistant/prompt_catalog.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::core::assistant {

namespace {

constexpr std::string_view kCommandsLog = "quillmere_lib::commands::ai";
constexpr std::string_view kTransportLog = "quillmere_core::ai::transport";
constexpr std::chrono::seconds kErrorBodyWindow{2};

std::int64_t ms_since(const platform::host::Clock& clock, platform::host::MonotonicTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
}

template <class T>
std::string optional_text(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_same_v<T, double>) {
    return "Some(" + nlohmann::json(*value).dump() + ")";
  } else {
    return "Some(" + std::to_string(*value) + ")";
  }
}

}  // namespace

std::expected<std::string, AiErrorCode> build_chat_completion_request_body(const AiConfiguration& configuration,
                                                                           const AiRequest& request) {
  if (!is_valid_ai_language_tag(request.language)) return std::unexpected(AiErrorCode::invalidContext);
  std::string user = "Connection test only. Reply with OK.";
  if (request.context) {
    if (auto valid = validate_ai_subject_limits(*request.context); !valid) return std::unexpected(valid.error());
    auto text = serialize_ai_context(*request.context);
    if (!text) return std::unexpected(text.error());
    user = std::move(*text);
  }
  // nlohmann's objects keep their keys in ascending byte order.
  nlohmann::json body = nlohmann::json::object();
  if (configuration.reasoning == ReasoningMode::disabled) {
    body["enable_thinking"] = false;
    body["thinking"] = {{"type", "disabled"}};
  }
  if (configuration.max_tokens) body["max_tokens"] = *configuration.max_tokens;
  body["messages"] = nlohmann::json::array(
      {{{"content", render_ai_subject_prompt(request.language, request.context)}, {"role", "system"}},
       {{"content", user}, {"role", "user"}}});
  body["model"] = configuration.model;
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  if (configuration.temperature) body["temperature"] = *configuration.temperature;
  try {
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(AiErrorCode::invalidContext);
  }
}

std::expected<AiTokenUsage, AiErrorCode> run_ai_stream_exchange(const platform::host::Clock& clock,
                                                                HttpsTransport& transport, const HttpsRequest& request,
                                                                bool official, const std::string& operation_id,
                                                                AiStreamAccounting& a, const AiDeltaSink& sink,
                                                                const CancelReceiver& cancel) {
  const auto started = clock.now();
  bool first_text = true;
  bool first_reasoning = true;
  const AiDeltaSink relay = [&](AiDeltaKind kind, std::string_view text) {
    bool& first = kind == AiDeltaKind::text ? first_text : first_reasoning;
    if (first) {
      first = false;
      base::log::info(kTransportLog, kind == AiDeltaKind::text ? "ai_first_text" : "ai_first_reasoning",
                      {{"operation_id", operation_id}, {"elapsed_ms", ms_since(clock, started)}});
    }
    return sink(kind, text);
  };
  std::optional<AiErrorCode> ended;    // a kind that ends the exchange
  std::optional<AiErrorCode> refusal;  // the answer was not 200
  bool answering = false;              // the answer was 200: its stream had begun
  std::optional<AiErrorCode> official_code;
  std::string error_body;
  std::optional<platform::host::MonotonicTime> error_deadline;
  HttpsConsumer consumer{
      .on_head =
          [&](const HttpsResponseHead& head) {
            if (official) {
              if (auto id = head.headers.find("x-request-id");
                  id != head.headers.end() && id->second.size() == 36 && is_uuid_text(id->second)) {
                std::string lower = id->second;
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                base::log::info(kTransportLog, "ai_official_request",
                                {{"operation_id", operation_id}, {"request_id", lower}});
              }
            }
            base::log::info(
                kTransportLog, "ai_response",
                {{"operation_id", operation_id}, {"status", head.status}, {"headers_ms", ms_since(clock, started)}});
            if (head.status == 200) {
              answering = true;
              return true;
            }
            if (official) official_code = read_ai_service_error_code_header(head);
            switch (head.status) {
              case 401:
              case 403:
                refusal = AiErrorCode::unauthorized;
                break;
              case 402:
              case 429:
                refusal = AiErrorCode::quotaExceeded;
                break;
              case 404:
                refusal = AiErrorCode::modelUnavailable;
                break;
              default:
                refusal = AiErrorCode::providerRejected;
            }
            if (official_code) refusal = official_code;
            error_deadline = clock.now() + kErrorBodyWindow;
            return true;
          },
      .on_chunk =
          [&](std::string_view chunk) {
            if (refusal) {
              if (error_body.size() + chunk.size() > kAiErrorBodyLimit) {
                a.provider_diagnostic = ProviderDiagnostic{.body = ProviderErrorBody::TooLarge};
                return false;
              }
              error_body.append(chunk);
              return true;
            }
            a.received_bytes += chunk.size();
            if (a.received_bytes > kAiStreamBodyLimit) {
              ended = AiErrorCode::responseTooLarge;
              return false;
            }
            if (auto kind = process_ai_stream_chunk(a, chunk, relay)) {
              ended = kind;
              return false;
            }
            return !a.done;  // "[DONE]" ends the exchange without waiting for the rest of the body
          },
      .should_stop =
          [&] {
            if (error_deadline && clock.now() > *error_deadline) {
              a.provider_diagnostic = ProviderDiagnostic{.body = ProviderErrorBody::Timeout};
              return true;
            }
            return false;
          },
  };
  auto performed = transport.perform(request, consumer, cancel);
  if (refusal) {
    if (!a.provider_diagnostic) {
      a.provider_diagnostic = performed || performed.error().kind == TransportFailureKind::stopped
                                  ? parse_ai_provider_error_body(error_body)
                                  : ProviderDiagnostic{.body = ProviderErrorBody::ReadFailed};
    }
    if (performed || performed.error().kind != TransportFailureKind::cancelled) return std::unexpected(*refusal);
  }
  if (!performed) {
    switch (performed.error().kind) {
      case TransportFailureKind::cancelled:
        return std::unexpected(AiErrorCode::cancelled);
      case TransportFailureKind::stopped:
        if (ended) return std::unexpected(*ended);
        if (!a.done) return std::unexpected(AiErrorCode::connectionFailed);
        break;  // stopped after "[DONE]"
      case TransportFailureKind::timeout:
        return std::unexpected(AiErrorCode::timeout);
      case TransportFailureKind::connection:
        // A connection lost once the answer had begun did connect: the answer stopped early, and
        // what arrived of it stays shown as such.
        return std::unexpected(answering ? AiErrorCode::incompleteStream : AiErrorCode::connectionFailed);
    }
  }
  return decide_ai_stream_end(a);
}

std::expected<AiTokenUsage, AiErrorCode> run_ai_explanation(const AssistantServices& services,
                                                            const ExplanationArguments& args, const AiDeltaSink& sink) {
  auto claimed = services.runtime->claim(args.id);
  if (!claimed) return std::unexpected(claimed.error());
  const CancelReceiver cancel = *claimed;
  const auto started = services.clock.now();
  const auto& context = args.request.context;
  base::log::info(kCommandsLog, "ai_request_started",
                  {{"operation_id", args.id},
                   {"module", ai_request_module(context)},
                   {"context_schema", context ? "Some(" + std::to_string(context->schema_version) + ")" : "None"},
                   {"connection_test", !context.has_value()}});

  auto outcome = [&]() -> std::expected<AiTokenUsage, AiErrorCode> {
    auto loaded = load_ai_configuration(services.storage);
    if (!loaded) return std::unexpected(loaded.error());
    const AiConfiguration configuration = loaded->value_or(default_ai_configuration());
    if (cancel->fired()) return std::unexpected(AiErrorCode::cancelled);
    if (configuration.mode != args.expected_mode) return std::unexpected(AiErrorCode::invalidConfiguration);
    HttpsRequest request;
    const bool official = configuration.mode == AiServiceMode::free;
    if (official) {
      // Nothing leaves the machine for the official service without the user's consent.
      if (!configuration.free_consent) return std::unexpected(AiErrorCode::notConfigured);
      if (!args.metadata || !context) return std::unexpected(AiErrorCode::invalidContext);
      if (auto valid = validate_ai_subject_limits(*context); !valid) return std::unexpected(valid.error());
      if (args.request.language != args.metadata->locale) return std::unexpected(AiErrorCode::invalidContext);
      auto body = build_official_ai_explanation_body(*context, args.request.language);
      if (!body) return std::unexpected(body.error());
      const auto now =
          std::chrono::duration_cast<std::chrono::seconds>(services.clock.wall_now().time_since_epoch()).count();
      auto signed_request = build_signed_official_ai_request(services.official, *args.metadata, args.id, "POST",
                                                             "/api/v1/ai/explanations", std::move(*body), now);
      if (!signed_request) return std::unexpected(signed_request.error());
      request = std::move(*signed_request);
      base::log::info("quillmere_core::ai::official", "ai_official_request_policy",
                      {{"operation_id", args.id}, {"language", args.request.language}});
    } else {
      if (auto valid = validate_ai_configuration(configuration); !valid) return std::unexpected(valid.error());
      auto body = build_chat_completion_request_body(configuration, args.request);
      if (!body) return std::unexpected(body.error());
      if (cancel->fired()) return std::unexpected(AiErrorCode::cancelled);
      std::size_t context_bytes = 0;
      if (context) context_bytes = serialize_ai_context(*context).value_or(std::string()).size();
      base::log::info(
          kTransportLog, "ai_request_policy",
          {{"operation_id", args.id},
           {"language", args.request.language},
           {"reasoning", configuration.reasoning == ReasoningMode::disabled ? "Disabled" : "Default"},
           {"max_tokens", optional_text(configuration.max_tokens)},
           {"temperature", optional_text(configuration.temperature)},
           {"timeout_seconds", 180},
           {"context_bytes", context ? context_bytes : std::string("Connection test only. Reply with OK.").size()},
           {"wire_limit_bytes", kAiStreamBodyLimit}});
      request.method = "POST";
      request.url = configuration.endpoint + "/chat/completions";
      request.total_timeout = std::chrono::seconds(180);
      request.allow_plain_http = is_loopback_ai_host(*parse_ai_endpoint(configuration.endpoint));
      request.headers = {{"x-request-id", args.id}, {"content-type", "application/json"}};
      // The key goes to the endpoint it was saved with, and only there.
      if (!configuration.api_key.empty())
        request.headers.emplace_back("authorization", "Bearer " + configuration.api_key);
      request.body = std::move(*body);
    }
    if (cancel->fired()) return std::unexpected(AiErrorCode::cancelled);
    AiStreamAccounting accounting;
    auto exchanged = run_ai_stream_exchange(services.clock, *services.transport, request, official, args.id, accounting, sink, cancel);
    if (!exchanged && exchanged.error() == AiErrorCode::providerRejected && official &&
        accounting.provider_diagnostic && accounting.provider_diagnostic->official_error) {
      exchanged = std::unexpected(*accounting.provider_diagnostic->official_error);
    }
    const char* finish = accounting.length ? "length" : accounting.stop ? "stop" : "missing";
    base::log::info(
        kTransportLog, "ai_stream_finished",
        {{"operation_id", args.id},
         {"received_bytes", accounting.received_bytes},
         {"text_bytes", accounting.text_bytes},
         {"reasoning_bytes", accounting.reasoning_bytes},
         {"done", accounting.done},
         {"finish_reason", finish},
         {"prompt_tokens", optional_text(accounting.prompt_tokens)},
         {"completion_tokens", optional_text(accounting.completion_tokens)},
         {"outcome", exchanged                                     ? "completed"
                     : exchanged.error() == AiErrorCode::cancelled ? "cancelled"
                                                                   : "failed"},
         {"reason",
          exchanged ? std::string("None") : "Some(" + std::string(ai_error_log_name(exchanged.error())) + ")"},
         {"provider_error",
          accounting.provider_diagnostic ? "Some(" + accounting.provider_diagnostic->printed() + ")" : "None"}});
    return exchanged;
  }();

  services.runtime->release(args.id);
  if (outcome) {
    base::log::info(kCommandsLog, "ai_request_completed",
                    {{"operation_id", args.id},
                     {"elapsed_ms", ms_since(services.clock, started)},
                     {"prompt_tokens", optional_text(outcome->prompt_tokens)},
                     {"completion_tokens", optional_text(outcome->completion_tokens)}});
  } else if (outcome.error() == AiErrorCode::cancelled) {
    base::log::info(kCommandsLog, "ai_request_cancelled",
                    {{"operation_id", args.id}, {"elapsed_ms", ms_since(services.clock, started)}});
  } else {
    base::log::warn(
        kCommandsLog, "ai_request_failed",
        {{"operation_id", args.id}, {"elapsed_ms", ms_since(services.clock, started)}, {"reason", ai_error_log_name(outcome.error())}});
  }
  return outcome;
}

}  // namespace quillmere::core::assistant
