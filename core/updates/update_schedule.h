#pragma once

// When the application asks the update service again, and what the page is told about the last
// answer. A success waits six hours; a failure backs off (one minute, five, half an hour, then
// hourly) so that an unreachable service is never hammered, and a success resets the count.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/shared/error/core_error.h"
#include "platform/host/clock.h"

namespace quillmere::core::updates {

inline constexpr std::string_view kUpdateLogTarget = "quillmere_lib::services::app_updates";
inline constexpr std::string_view kNativeArchLogTarget = "quillmere_lib::services::app_update_native_arch";
inline constexpr std::chrono::seconds kInitialCheckDelay{3};
inline constexpr std::chrono::seconds kCheckInterval{21'600};
inline constexpr std::chrono::seconds kSchedulerWakePeriod{30};
inline constexpr std::chrono::seconds kCheckTimeout{20};
inline constexpr std::chrono::seconds kUpdaterRequestTimeout{15};

struct UpdateNotice {
  std::uint32_t schema_version = 1;
  std::uint64_t revision = 0;
  std::optional<std::string> version;
  bool checked = false;

  friend bool operator==(const UpdateNotice&, const UpdateNotice&) = default;
};

using WallTime = platform::host::WallTime;

struct UpdateSchedule {
  UpdateNotice notice;
  WallTime next_check_at;
  std::uint64_t failures = 0;
};

// A check's outcome: the offered version (none when nothing newer is offered) or why the check
// failed (OperationFailed and the bounded error text).
using UpdateCheckOutcome = std::expected<std::optional<std::string>, shared::error::CoreError>;

// The wait after a failure, by the number of failures before it.
[[nodiscard]] std::chrono::seconds update_retry_delay(std::uint64_t failures_before) noexcept;

// Applies one outcome; answers whether the page's notice changed (the version, or the first
// success).
bool record_app_update_check_outcome(UpdateSchedule& schedule, WallTime now,
                                     const UpdateCheckOutcome& outcome);

// Due at or after the stored time, or when the stored time lies more than one interval ahead
// (the clock was set back).
[[nodiscard]] bool update_check_due(const UpdateSchedule& schedule, WallTime now) noexcept;

// The trimmed tag when it is 2 to 32 bytes of ASCII letters, digits and hyphens.
[[nodiscard]] std::optional<std::string> validate_system_locale_tag(std::string_view tag);

// A UUID in any usual text form, in canonical lower-case hyphenated form.
[[nodiscard]] std::optional<std::string> canonical_uuid(std::string_view text);

// The install id of an "identity" value: an object whose "schemaVersion" is the integer 1 and
// whose "installId" is a UUID.
[[nodiscard]] std::optional<std::string> install_id_of(const nlohmann::json& identity);

// The running kernel's version as three dotted numbers ("6.8.0"), or "Unknown".
[[nodiscard]] std::string os_version_text();
[[nodiscard]] std::string os_version_from_release(std::string_view release);

// "x86_64" or "aarch64" for the kernel's machine name; anything else is logged and dropped.
[[nodiscard]] std::optional<std::string> native_architecture_of(std::string_view machine);

}  // namespace quillmere::core::updates
