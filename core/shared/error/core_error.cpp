#include "core/shared/error/core_error.h"

#include <array>
#include <utility>

namespace quillmere::core::shared::error {
namespace {

constexpr std::array<std::string_view, 7> kCodeNames = {
    "InvalidInput",     "OperationBusy", "OperationCancelled", "OperationFailed",
    "PermissionDenied", "Persistence",   "Platform",
};
constexpr std::array<std::string_view, 6> kReasonNames = {
    "resourceBusy",           "accessDeniedOrBusy",   "itemChanged",
    "scanResourcesReleasing", "quickScanUnavailable", "analysisRootExcluded",
};

}  // namespace

CoreError make_core_error(CoreErrorCode code, std::string diagnostic) {
  return CoreError{std::move(diagnostic), MutationState::NotAttempted, code, std::nullopt};
}

std::string_view core_error_code_name(CoreErrorCode code) noexcept {
  return kCodeNames[static_cast<std::size_t>(code)];
}

std::string_view core_error_reason_name(CoreErrorReason reason) noexcept {
  return kReasonNames[static_cast<std::size_t>(reason)];
}

std::optional<CoreErrorReason> parse_core_error_reason_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kReasonNames.size(); ++i) {
    if (kReasonNames[i] == name) {
      return static_cast<CoreErrorReason>(i);
    }
  }
  return std::nullopt;
}

std::uint8_t core_error_reason_byte(std::optional<CoreErrorReason> reason) noexcept {
  return reason ? static_cast<std::uint8_t>(*reason) : kNoCoreErrorReasonByte;
}

CoreError core_error_from_platform_error(const platform::error::PlatformError& error) {
  using platform::error::PlatformErrorCode;
  CoreError result{error.display_text(), error.mutation_state, CoreErrorCode::Platform, std::nullopt};
  switch (error.code) {
    case PlatformErrorCode::AccessDenied:
      result.code = CoreErrorCode::PermissionDenied;
      break;
    case PlatformErrorCode::UserCancelled:
      result.code = CoreErrorCode::OperationCancelled;
      break;
    case PlatformErrorCode::ItemChanged:
      result.code = CoreErrorCode::OperationFailed;
      result.reason = CoreErrorReason::ItemChanged;
      break;
    default:
      break;
  }
  return result;
}

CoreError operation_cancelled_core_error() {
  return make_core_error(CoreErrorCode::OperationCancelled, "operation cancelled");
}

CoreError analysis_workers_busy_core_error() {
  CoreError error = make_core_error(CoreErrorCode::OperationBusy, "native analysis workers are still shutting down");
  error.reason = CoreErrorReason::ScanResourcesReleasing;
  return error;
}

CoreError storage_paths_not_configured_core_error() {
  return make_core_error(CoreErrorCode::OperationFailed, "application storage paths are not configured");
}

}  // namespace quillmere::core::shared::error
