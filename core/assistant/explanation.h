#pragma once

// One explanation, end to end: the reservation claimed, the configuration read
// anew, consent and the context checked before anything leaves the machine,
// the request built for the official service or the user's endpoint, the
// stream relayed to the page piece by piece while the request's cancel signal
// is watched, and the reservation released whatever happened.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/assistant/ai_context.h"
#include "core/assistant/configuration.h"
#include "core/assistant/https_transport.h"
#include "core/assistant/official_service.h"
#include "core/assistant/runtime.h"
#include "core/assistant/stream.h"

namespace quillmere::core::assistant {

// What the assistant's commands share: the runtime, the service constants and the transport.
struct AssistantServices {
  // The program's clock: reservations, time-outs, the error body's window, stamps and log timings.
  platform::host::Clock clock;
  // The program's folders, where the assistant's settings and preference documents live.
  shared::storage_paths::StoragePaths storage;
  std::shared_ptr<AiRuntime> runtime = std::make_shared<AiRuntime>(storage, clock.steady());
  OfficialServiceConstants official = built_in_official_service_constants();
  std::shared_ptr<HttpsTransport> transport = make_curl_https_transport(clock.steady(), {});
};

struct ExplanationArguments {
  std::string id;
  AiRequest request;
  std::optional<AiClientMetadata> metadata{};
  AiServiceMode expected_mode = AiServiceMode::free;
};

// The chat-completion body of a custom endpoint (keys in ascending byte order).
[[nodiscard]] std::expected<std::string, AiErrorCode> build_chat_completion_request_body(
    const AiConfiguration& configuration, const AiRequest& request);

// Sends the prepared request and relays its stream; the accounting is filled for the log.
// `clock` measures the error body's window and the log's timings.
[[nodiscard]] std::expected<AiTokenUsage, AiErrorCode> run_ai_stream_exchange(
    const platform::host::Clock& clock, HttpsTransport& transport, const HttpsRequest& request, bool official, const std::string& operation_id,
    AiStreamAccounting& accounting, const AiDeltaSink& sink, const CancelReceiver& cancel);

// The body of "ai_explain".
[[nodiscard]] std::expected<AiTokenUsage, AiErrorCode> run_ai_explanation(const AssistantServices& services,
                                                                          const ExplanationArguments& arguments,
                                                                          const AiDeltaSink& sink);

}  // namespace quillmere::core::assistant
