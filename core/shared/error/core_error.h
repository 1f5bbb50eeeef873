#pragma once

// The error value of the core services: std::expected<T, CoreError>.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/platform_error.h"

namespace quillmere::core::shared::error {

using platform::error::mutation_state_name;
using platform::error::MutationState;

enum class CoreErrorCode : std::uint8_t {
  InvalidInput = 0,
  OperationBusy = 1,
  OperationCancelled = 2,
  OperationFailed = 3,
  PermissionDenied = 4,
  Persistence = 5,
  Platform = 6,
};

enum class CoreErrorReason : std::uint8_t {
  ResourceBusy = 0,
  AccessDeniedOrBusy = 1,
  ItemChanged = 2,
  ScanResourcesReleasing = 3,
  QuickScanUnavailable = 4,
  AnalysisRootExcluded = 5,
  // A walk found no file descriptor to be had, even after giving back its own.
  ScanOutOfDescriptors = 6,
  // A folder of the user's own cleanup rules is a link or lies inside one.
  CustomRootLinked = 7,
  // A folder of the user's own cleanup rules is, or holds, a place they never clean: a home, a
  // main user folder, a system location, a shared temporary folder.
  CustomRootProtected = 8,
  // A location of the user's own cleanup rules is not a folder.
  CustomRootNotFolder = 9,
  // The result an entry was chosen from has ended (a deletion changed it, or newer results took
  // its place): only a new analysis can name the entry again.
  AnalysisResultEnded = 10,
  // The key the settings recovery record is sealed with stands at its name as something other than
  // a plain file (a link, a folder, a pipe) or cannot be opened: only the user can clear it away.
  RecoveryKeyUnusable = 11,
  // A recorded original the user vouched for is no value the setting's catalog gives it, nor one a
  // scan captured: a restore never writes it.
  RecoveryOriginalNotAllowed = 12,
};

// The one-byte encoding of an optional reason: 0..12 for the reasons, 13 for none.
inline constexpr std::uint8_t kNoCoreErrorReasonByte = 13;

struct CoreError {
  std::string diagnostic;
  MutationState mutation_state = MutationState::NotAttempted;
  CoreErrorCode code = CoreErrorCode::OperationFailed;
  std::optional<CoreErrorReason> reason;
  // The path the refusal is about, as the caller named it (a folder of the user's own rules), so
  // the page can point at the one it was given; empty when the error concerns no single path.
  // (A plain string: an optional one here trips the release compiler's false free-nonheap-object
  // warning wherever a refusal is built and dropped inline.)
  std::string subject_path = {};

  // The display text is the diagnostic alone.
  [[nodiscard]] const std::string& display_text() const noexcept { return diagnostic; }

  friend bool operator==(const CoreError&, const CoreError&) = default;
};

// Shorthand: the given code and text, NotAttempted, no reason.
[[nodiscard]] CoreError make_core_error(CoreErrorCode code, std::string diagnostic);

// "InvalidInput", ..., "Platform".
[[nodiscard]] std::string_view core_error_code_name(CoreErrorCode code) noexcept;
// Wire names: "resourceBusy", ..., "scanOutOfDescriptors".
[[nodiscard]] std::string_view core_error_reason_name(CoreErrorReason reason) noexcept;
[[nodiscard]] std::optional<CoreErrorReason> parse_core_error_reason_name(std::string_view name) noexcept;
[[nodiscard]] std::uint8_t core_error_reason_byte(std::optional<CoreErrorReason> reason) noexcept;

// The platform error's text and mutation state; AccessDenied -> PermissionDenied,
// UserCancelled -> OperationCancelled, ItemChanged -> OperationFailed with reason
// itemChanged, every other code -> Platform without reason. The platform failure
// reason is not carried over.
[[nodiscard]] CoreError core_error_from_platform_error(const platform::error::PlatformError& error);

// OperationCancelled "operation cancelled", NotAttempted, no reason.
[[nodiscard]] CoreError operation_cancelled_core_error();

// OperationBusy "native analysis workers are still shutting down", reason scanResourcesReleasing.
[[nodiscard]] CoreError analysis_workers_busy_core_error();

// OperationFailed "application storage paths are not configured".
[[nodiscard]] CoreError storage_paths_not_configured_core_error();

}  // namespace quillmere::core::shared::error
