#pragma once

// The error kinds of every assistant operation and command. A failed assistant
// command answers the page with the kind's wire name as a bare JSON string.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/json/record.h"

namespace quillmere::core::assistant {

enum class AiErrorCode : std::uint8_t {
  disabled,
  invalidConfiguration,
  invalidContext,
  notConfigured,
  configurationUnavailable,
  busy,
  cancelled,
  unauthorized,
  quotaExceeded,
  modelUnavailable,
  providerRejected,
  connectionFailed,
  timeout,
  invalidStream,
  incompleteStream,
  outputLimit,
  emptyResponse,
  responseTooLarge,
  freeUnavailable,
  freeDailyLimit,
  freeRateLimited,
  freeConcurrent,
  freeClockSkew,
  freeSignatureInvalid,
  freeRequestExists,
  freeArchiveUnavailable,
};

// "busy"; the text the page receives.
[[nodiscard]] std::string_view ai_error_wire_name(AiErrorCode code) noexcept;
// "Busy"; the text log lines print.
[[nodiscard]] std::string_view ai_error_log_name(AiErrorCode code) noexcept;

}  // namespace quillmere::core::assistant

namespace quillmere::base::json {
template <>
struct Enum<core::assistant::AiErrorCode> {
  static constexpr std::string_view name = "AiErrorCode";
  static constexpr std::array<std::string_view, 26> names{"disabled",
                                                          "invalidConfiguration",
                                                          "invalidContext",
                                                          "notConfigured",
                                                          "configurationUnavailable",
                                                          "busy",
                                                          "cancelled",
                                                          "unauthorized",
                                                          "quotaExceeded",
                                                          "modelUnavailable",
                                                          "providerRejected",
                                                          "connectionFailed",
                                                          "timeout",
                                                          "invalidStream",
                                                          "incompleteStream",
                                                          "outputLimit",
                                                          "emptyResponse",
                                                          "responseTooLarge",
                                                          "freeUnavailable",
                                                          "freeDailyLimit",
                                                          "freeRateLimited",
                                                          "freeConcurrent",
                                                          "freeClockSkew",
                                                          "freeSignatureInvalid",
                                                          "freeRequestExists",
                                                          "freeArchiveUnavailable"};
};
}  // namespace quillmere::base::json
