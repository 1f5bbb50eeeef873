#include "core/shared/error/core_error.h"

#include <array>
#include <utility>

#include "base/json/enum_names.h"

// The reasons' declared names are their wire names; the codes appear in log lines only, by
// their log texts ("InvalidInput").
template <>
struct quillmere::base::json::Enum<quillmere::core::shared::error::CoreErrorCode> {
  static constexpr std::string_view name = "CoreErrorCode";
  static constexpr std::array<std::string_view, 7> names{
      "invalidInput",     "operationBusy", "operationCancelled", "operationFailed",
      "permissionDenied", "persistence",   "platform",
  };
};

template <>
struct quillmere::base::json::Enum<quillmere::core::shared::error::CoreErrorReason> {
  static constexpr std::string_view name = "CoreErrorReason";
  static constexpr std::array<std::string_view, 13> names{
      "resourceBusy",         "accessDeniedOrBusy",   "itemChanged",          "scanResourcesReleasing",
      "quickScanUnavailable", "analysisRootExcluded", "scanOutOfDescriptors", "customRootLinked",
      "customRootProtected",  "customRootNotFolder",  "analysisResultEnded",  "recoveryKeyUnusable",
      "recoveryOriginalNotAllowed",
  };
};

namespace quillmere::core::shared::error {

namespace json = base::json;

CoreError make_core_error(CoreErrorCode code, std::string diagnostic) {
  return CoreError{.diagnostic = std::move(diagnostic),
                   .mutation_state = MutationState::NotAttempted,
                   .code = code,
                   .reason = std::nullopt};
}

std::string_view core_error_code_name(CoreErrorCode code) noexcept { return json::enum_log_name(code); }

std::string_view core_error_reason_name(CoreErrorReason reason) noexcept { return json::enum_name(reason); }

std::optional<CoreErrorReason> parse_core_error_reason_name(std::string_view name) noexcept {
  return json::enum_from_name<CoreErrorReason>(name);
}

std::uint8_t core_error_reason_byte(std::optional<CoreErrorReason> reason) noexcept {
  return reason ? static_cast<std::uint8_t>(*reason) : kNoCoreErrorReasonByte;
}

CoreError core_error_from_platform_error(const platform::error::PlatformError& error) {
  using platform::error::PlatformErrorCode;
  CoreError result{.diagnostic = error.display_text(),
                   .mutation_state = error.mutation_state,
                   .code = CoreErrorCode::Platform,
                   .reason = std::nullopt};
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
