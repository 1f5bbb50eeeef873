#pragma once

// The error value of the platform layer. Errors are values: platform calls
// return std::expected<T, PlatformError>.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::platform::error {

// Whether a failed call may have left the system changed. Callers use it to
// decide between "nothing happened, retry is safe" and "check the state".
enum class MutationState : std::uint8_t {
  NotAttempted = 0,
  MayHaveChanged = 1,
};

enum class PlatformErrorCode : std::uint8_t {
  AccessDenied = 0,
  UserCancelled = 1,
  ItemChanged = 2,
  InvalidData = 3,
  InvalidPath = 4,
  Io = 5,
  OperationFailed = 6,
  Unsupported = 7,
};

enum class PlatformFailureReason : std::uint8_t {
  ToolUnavailable = 0,
  ServiceDisabled = 1,
  ServiceUnavailable = 2,
  DependencyUnavailable = 3,
  ServiceBusy = 4,
  TimedOut = 5,
  VerificationFailed = 6,
  VerificationPermissionDenied = 7,
};

// Defined with its names in io_error.h.
enum class IoErrorKind : std::uint8_t;

struct PlatformError {
  std::string diagnostic;
  MutationState mutation_state = MutationState::NotAttempted;
  PlatformErrorCode code = PlatformErrorCode::OperationFailed;
  std::optional<PlatformFailureReason> failure_reason;
  // The input/output failure underneath, when there is one: its kind and the operating
  // system's code, for log lines that name them apart from the text.
  std::optional<IoErrorKind> io_kind;
  std::optional<std::int64_t> os_code;

  // The display text is the diagnostic alone; code and state are read separately.
  [[nodiscard]] const std::string& display_text() const noexcept { return diagnostic; }

  friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

// Shorthand for the common case: nothing was changed, no failure reason.
[[nodiscard]] PlatformError make_platform_error(PlatformErrorCode code, std::string diagnostic,
                                                MutationState mutation_state = MutationState::NotAttempted);

// Log names: "AccessDenied", ..., "Unsupported".
[[nodiscard]] std::string_view platform_error_code_name(PlatformErrorCode code) noexcept;
// Helper-message names: "accessDenied", ..., "unsupported".
[[nodiscard]] std::string_view platform_error_code_wire_name(PlatformErrorCode code) noexcept;
[[nodiscard]] std::optional<PlatformErrorCode> parse_platform_error_code_wire_name(std::string_view name) noexcept;

// "NotAttempted" / "MayHaveChanged".
[[nodiscard]] std::string_view mutation_state_name(MutationState state) noexcept;

// Wire names: "toolUnavailable", ...
[[nodiscard]] std::string_view platform_failure_reason_wire_name(PlatformFailureReason reason) noexcept;
[[nodiscard]] std::optional<PlatformFailureReason> parse_platform_failure_reason_wire_name(
    std::string_view name) noexcept;

}  // namespace quillmere::platform::error
