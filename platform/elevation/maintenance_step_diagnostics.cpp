#include "platform/elevation/maintenance_step_diagnostics.h"

#include "base/log/log.h"
#include "platform/error/bounded_text.h"

namespace quillmere::platform::elevation {
namespace {

using error::PlatformErrorCode;
using error::PlatformFailureReason;
namespace log = base::log;

template <class E>
std::string_view enum_name(E value) {
  return base::json::Enum<E>::names[static_cast<std::size_t>(value)];
}

template <class T>
std::string optional_text(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::is_enum_v<T>) {
    return "Some(" + std::string(enum_name(*value)) + ")";
  } else {
    return "Some(" + std::to_string(*value) + ")";
  }
}

PlatformErrorCode step_failure_code(const MaintenanceStepDiagnostic& step) {
  const bool runs_program =
      step.action == MaintenanceStepAction::run || step.action == MaintenanceStepAction::request_scan;
  if (step.native_error) {
    const std::int32_t native = *step.native_error;
    if (native == 5 || native == 1314) return PlatformErrorCode::AccessDenied;
    if ((native == 2 || native == 3) && runs_program) return PlatformErrorCode::Unsupported;
    return PlatformErrorCode::OperationFailed;
  }
  if (step.error_category == 18U) return PlatformErrorCode::AccessDenied;
  return PlatformErrorCode::OperationFailed;
}

std::optional<PlatformFailureReason> step_failure_reason(const MaintenanceStepDiagnostic& step,
                                                         PlatformErrorCode code) {
  if (step.stage == MaintenanceStepStage::verify) {
    return code == PlatformErrorCode::AccessDenied ? PlatformFailureReason::VerificationPermissionDenied
                                                   : PlatformFailureReason::VerificationFailed;
  }
  if (!step.native_error) return std::nullopt;
  switch (*step.native_error) {
    case 2:
    case 3:
      if (step.action == MaintenanceStepAction::run || step.action == MaintenanceStepAction::request_scan) {
        return PlatformFailureReason::ToolUnavailable;
      }
      return std::nullopt;
    case 1051:
    case 1061:
      return PlatformFailureReason::ServiceBusy;
    case 1053:
    case 1460:
      return PlatformFailureReason::TimedOut;
    case 1058:
      return PlatformFailureReason::ServiceDisabled;
    case 1060:
      return PlatformFailureReason::ServiceUnavailable;
    case 1068:
    case 1075:
      return PlatformFailureReason::DependencyUnavailable;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string_view maintenance_step_component_log_name(MaintenanceStepComponent component) noexcept {
  switch (component) {
    case MaintenanceStepComponent::bits:
      return "Bits";
    case MaintenanceStepComponent::cryptsvc:
      return "CryptSvc";
    case MaintenanceStepComponent::wuauserv:
      return "WindowsUpdate";
    case MaintenanceStepComponent::uso_client:
      return "UsoClient";
    default:
      return enum_name(component);
  }
}

error::PlatformError format_maintenance_step_failure(const MaintenanceStepDiagnostic& step) {
  std::string text = "maintenance step failed: component=";
  text += maintenance_step_component_log_name(step.component);
  text += " action=" + std::string(enum_name(step.action));
  text += " stage=" + std::string(enum_name(step.stage));
  text += " native_error=" + optional_text(step.native_error);
  text += " exit_code=" + optional_text(step.exit_code);
  text += " hresult=" + optional_text(step.hresult);
  text += " root_hresult=" + optional_text(step.root_hresult);
  text += " output_detail=";
  text += step.output_detail ? "Some(" + log::debug_quoted(*step.output_detail) + ")" : std::string("None");
  const PlatformErrorCode code = step_failure_code(step);
  error::PlatformError failure = error::make_platform_error(code, std::move(text));
  failure.failure_reason = step_failure_reason(step, code);
  return failure;
}

void log_maintenance_step_result(std::string_view session_id, std::string_view task_id, std::uint64_t request_id,
                                 std::span<const MaintenanceStepDiagnostic> steps) {
  if (steps.empty()) {
    log::warn(kMaintenanceStepLogTarget, "windows_maintenance_step_diagnostics_missing",
              {{"session_id", session_id}, {"task_id", task_id}, {"request_id", request_id}});
    return;
  }
  if (!log::enabled(log::Level::Info)) return;
  for (const MaintenanceStepDiagnostic& step : steps) {
    log::info(
        kMaintenanceStepLogTarget, "windows_maintenance_step_result",
        {{"session_id", session_id},
         {"task_id", task_id},
         {"request_id", request_id},
         {"step", static_cast<std::uint32_t>(step.index)},
         {"component", maintenance_step_component_log_name(step.component)},
         {"action", enum_name(step.action)},
         {"stage", enum_name(step.stage)},
         {"result", enum_name(step.result)},
         {"status_before", optional_text(step.before)},
         {"status_after", optional_text(step.after)},
         {"startup", optional_text(step.startup)},
         {"state_query_failed", step.state_query_failed},
         {"native_error_code", optional_text(step.native_error)},
         {"exit_code", optional_text(step.exit_code)},
         {"hresult", optional_text(step.hresult)},
         {"root_hresult", optional_text(step.root_hresult)},
         {"error_category", optional_text(step.error_category)},
         {"output_bytes", step.output_bytes},
         {"output_detail", step.output_detail ? error::bounded_message_text(*step.output_detail) : std::string("none")},
         {"elapsed_ms", step.elapsed_ms}});
  }
}

}  // namespace quillmere::platform::elevation
