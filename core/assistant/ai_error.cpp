#include "core/assistant/ai_error.h"

#include <string>

namespace quillmere::core::assistant {

namespace {
constexpr std::array<std::string_view, 26> kLogNames{"Disabled",
                                                     "InvalidConfiguration",
                                                     "InvalidContext",
                                                     "NotConfigured",
                                                     "ConfigurationUnavailable",
                                                     "Busy",
                                                     "Cancelled",
                                                     "Unauthorized",
                                                     "QuotaExceeded",
                                                     "ModelUnavailable",
                                                     "ProviderRejected",
                                                     "ConnectionFailed",
                                                     "Timeout",
                                                     "InvalidStream",
                                                     "IncompleteStream",
                                                     "OutputLimit",
                                                     "EmptyResponse",
                                                     "ResponseTooLarge",
                                                     "FreeUnavailable",
                                                     "FreeDailyLimit",
                                                     "FreeRateLimited",
                                                     "FreeConcurrent",
                                                     "FreeClockSkew",
                                                     "FreeSignatureInvalid",
                                                     "FreeRequestExists",
                                                     "FreeArchiveUnavailable"};
}  // namespace

std::string_view ai_error_wire_name(AiErrorCode code) noexcept {
  return base::json::Enum<AiErrorCode>::names[static_cast<std::size_t>(code)];
}

std::string_view ai_error_log_name(AiErrorCode code) noexcept { return kLogNames[static_cast<std::size_t>(code)]; }

}  // namespace quillmere::core::assistant
