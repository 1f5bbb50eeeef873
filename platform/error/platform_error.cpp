#include "platform/error/platform_error.h"

#include <array>
#include <utility>

namespace quillmere::platform::error {
namespace {

constexpr std::array<std::string_view, 8> kCodeNames = {
    "AccessDenied", "UserCancelled",   "ItemChanged", "InvalidData", "InvalidPath",
    "Io",           "OperationFailed", "Unsupported",
};
constexpr std::array<std::string_view, 8> kCodeWireNames = {
    "accessDenied", "userCancelled",   "itemChanged", "invalidData", "invalidPath",
    "io",           "operationFailed", "unsupported",
};
constexpr std::array<std::string_view, 8> kReasonNames = {
    "ToolUnavailable", "ServiceDisabled", "ServiceUnavailable", "DependencyUnavailable",
    "ServiceBusy",     "TimedOut",        "VerificationFailed", "VerificationPermissionDenied",
};
constexpr std::array<std::string_view, 8> kReasonWireNames = {
    "toolUnavailable", "serviceDisabled", "serviceUnavailable", "dependencyUnavailable",
    "serviceBusy",     "timedOut",        "verificationFailed", "verificationPermissionDenied",
};

template <typename Enum, std::size_t N>
std::optional<Enum> find_name(const std::array<std::string_view, N>& names, std::string_view name) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) {
      return static_cast<Enum>(i);
    }
  }
  return std::nullopt;
}

}  // namespace

PlatformError make_platform_error(PlatformErrorCode code, std::string diagnostic, MutationState mutation_state) {
  return PlatformError{std::move(diagnostic), mutation_state, code, std::nullopt};
}

std::string_view platform_error_code_name(PlatformErrorCode code) noexcept {
  return kCodeNames[static_cast<std::size_t>(code)];
}

std::string_view platform_error_code_wire_name(PlatformErrorCode code) noexcept {
  return kCodeWireNames[static_cast<std::size_t>(code)];
}

std::optional<PlatformErrorCode> parse_platform_error_code_wire_name(std::string_view name) noexcept {
  return find_name<PlatformErrorCode>(kCodeWireNames, name);
}

std::string_view mutation_state_name(MutationState state) noexcept {
  return state == MutationState::NotAttempted ? "NotAttempted" : "MayHaveChanged";
}

std::string_view platform_failure_reason_name(PlatformFailureReason reason) noexcept {
  return kReasonNames[static_cast<std::size_t>(reason)];
}

std::string_view platform_failure_reason_wire_name(PlatformFailureReason reason) noexcept {
  return kReasonWireNames[static_cast<std::size_t>(reason)];
}

std::optional<PlatformFailureReason> parse_platform_failure_reason_wire_name(std::string_view name) noexcept {
  return find_name<PlatformFailureReason>(kReasonWireNames, name);
}

}  // namespace quillmere::platform::error
