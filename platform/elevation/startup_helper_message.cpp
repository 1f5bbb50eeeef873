#include "platform/elevation/startup_helper_message.h"

#include <algorithm>
#include <utility>

#include "base/json/codec.h"
#include "base/text/bounded_text.h"

namespace quillmere::platform::elevation {

namespace {

using error::MutationState;
using error::PlatformErrorCode;

std::unexpected<error::PlatformError> startup_failure(PlatformErrorCode code, std::string diagnostic,
                                                      MutationState state) {
  return std::unexpected(error::make_platform_error(code, std::move(diagnostic), state));
}

template <class T>
std::expected<std::string, error::PlatformError> serialize_document(const T& document, std::string failed_text) {
  auto text = base::json::write_json(document);
  if (!text)
    return startup_failure(PlatformErrorCode::InvalidData, std::move(failed_text), MutationState::NotAttempted);
  return std::move(*text);
}

bool is_requestable(StartupWireState state) {
  return state == StartupWireState::enabled || state == StartupWireState::disabled ||
         state == StartupWireState::removed;
}

}  // namespace

bool is_exchange_nonce(std::string_view nonce) noexcept {
  return nonce.size() == 32 && std::ranges::all_of(nonce, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::expected<std::string, error::PlatformError> serialize_startup_helper_request(const StartupHelperRequest& request) {
  if (request.items.empty() || request.items.size() > kStartupBatchLimit) {
    return startup_failure(PlatformErrorCode::InvalidData, "startup helper batch size is invalid",
                           MutationState::NotAttempted);
  }
  return serialize_document(request, "serialize startup helper request failed");
}

std::expected<std::string, error::PlatformError> serialize_startup_helper_response(
    const StartupHelperResponse& response) {
  return serialize_document(response, "serialize startup helper response failed");
}

std::expected<StartupHelperRequest, error::PlatformError> accept_startup_helper_request(std::string_view bytes) {
  constexpr MutationState kNothing = MutationState::NotAttempted;
  if (bytes.size() > kStartupDocumentLimit) {
    return startup_failure(PlatformErrorCode::InvalidData, "startup helper message exceeds its size limit", kNothing);
  }
  auto request = base::json::read_json<StartupHelperRequest>(bytes);
  if (!request) return startup_failure(PlatformErrorCode::InvalidData, "startup helper message is invalid", kNothing);
  if (request->protocol != kStartupProtocol || !is_exchange_nonce(request->nonce)) {
    return startup_failure(PlatformErrorCode::InvalidData, "startup helper request protocol is invalid", kNothing);
  }
  const bool batch_ok = !request->items.empty() && request->items.size() <= kStartupBatchLimit &&
                        std::ranges::all_of(request->items, [](const StartupHelperRequestItem& item) {
                          return is_requestable(item.desired_state);
                        });
  if (!batch_ok)
    return startup_failure(PlatformErrorCode::InvalidData, "startup helper batch payload is invalid", kNothing);
  return std::move(*request);
}

StartupHelperResponseItem startup_failure_item(const error::PlatformError& failed) {
  return StartupHelperResponseItem{
      .outcome = std::nullopt,
      .error_code = WireErrorCode{failed.code},
      .diagnostic = base::text::truncated_text(failed.diagnostic, kStartupDiagnosticLimit),
      .mutation_possible = failed.mutation_state == MutationState::MayHaveChanged,
  };
}

std::expected<StartupHelperResponse, error::PlatformError> accept_startup_helper_response(
    std::string_view bytes, const StartupHelperRequest& request, StartupResponseMismatch* mismatch) {
  constexpr MutationState kRan = MutationState::MayHaveChanged;
  const auto mismatched = [mismatch](StartupResponseMismatch kind) {
    if (mismatch != nullptr) *mismatch = kind;
  };
  mismatched(StartupResponseMismatch::none);
  if (bytes.size() > kStartupDocumentLimit) {
    return startup_failure(PlatformErrorCode::InvalidData, "startup helper message exceeds its size limit", kRan);
  }
  auto response = base::json::read_json<StartupHelperResponse>(bytes);
  if (!response) return startup_failure(PlatformErrorCode::InvalidData, "startup helper message is invalid", kRan);
  if (response->protocol != kStartupProtocol || response->nonce != request.nonce) {
    mismatched(StartupResponseMismatch::correlation);
    return startup_failure(PlatformErrorCode::InvalidData, "startup helper response correlation failed", kRan);
  }
  if (response->items.size() != request.items.size()) {
    mismatched(StartupResponseMismatch::item_count);
    return startup_failure(PlatformErrorCode::InvalidData, "startup helper response item count is invalid", kRan);
  }
  return std::move(*response);
}

std::expected<StartupWireOutcome, error::PlatformError> interpret_startup_response_item(
    const StartupHelperResponseItem& item) {
  if (item.error_code) {
    return startup_failure(item.error_code->value,
                           item.diagnostic.value_or("startup helper rejected the requested change"),
                           item.mutation_possible ? MutationState::MayHaveChanged : MutationState::NotAttempted);
  }
  if (item.outcome) return *item.outcome;
  return startup_failure(PlatformErrorCode::InvalidData, "startup helper returned no change outcome",
                         MutationState::NotAttempted);
}

}  // namespace quillmere::platform::elevation
