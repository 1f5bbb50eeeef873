#include "platform/error/platform_error.h"

#include <array>
#include <utility>

#include "base/json/enum_names.h"

// The wire names are the declarations'; the other names are their log texts.
template <>
struct quillmere::base::json::Enum<quillmere::platform::error::PlatformErrorCode> {
  static constexpr std::string_view name = "PlatformErrorCode";
  static constexpr std::array<std::string_view, 8> names{
      "accessDenied", "userCancelled",   "itemChanged", "invalidData", "invalidPath",
      "io",           "operationFailed", "unsupported",
  };
};

template <>
struct quillmere::base::json::Enum<quillmere::platform::error::PlatformFailureReason> {
  static constexpr std::string_view name = "PlatformFailureReason";
  static constexpr std::array<std::string_view, 8> names{
      "toolUnavailable", "serviceDisabled", "serviceUnavailable", "dependencyUnavailable",
      "serviceBusy",     "timedOut",        "verificationFailed", "verificationPermissionDenied",
  };
};

namespace quillmere::platform::error {

namespace json = base::json;

PlatformError make_platform_error(PlatformErrorCode code, std::string diagnostic, MutationState mutation_state) {
  return PlatformError{.diagnostic = std::move(diagnostic),
                       .mutation_state = mutation_state,
                       .code = code,
                       .failure_reason = std::nullopt,
                       .io_kind = std::nullopt,
                       .os_code = std::nullopt};
}

std::string_view platform_error_code_name(PlatformErrorCode code) noexcept { return json::enum_log_name(code); }

std::string_view platform_error_code_wire_name(PlatformErrorCode code) noexcept { return json::enum_name(code); }

std::optional<PlatformErrorCode> parse_platform_error_code_wire_name(std::string_view name) noexcept {
  return json::enum_from_name<PlatformErrorCode>(name);
}

std::string_view mutation_state_name(MutationState state) noexcept {
  return state == MutationState::NotAttempted ? "NotAttempted" : "MayHaveChanged";
}

std::string_view platform_failure_reason_wire_name(PlatformFailureReason reason) noexcept {
  return json::enum_name(reason);
}

std::optional<PlatformFailureReason> parse_platform_failure_reason_wire_name(std::string_view name) noexcept {
  return json::enum_from_name<PlatformFailureReason>(name);
}

}  // namespace quillmere::platform::error
