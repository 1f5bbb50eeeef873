#include "platform/elevation/maintenance_step_diagnostics.h"

#include <gtest/gtest.h>

#include "test_support/log_capture.h"

namespace quillmere::platform::elevation {
namespace {

using error::PlatformErrorCode;
using error::PlatformFailureReason;

MaintenanceStepDiagnostic failed_step(MaintenanceStepComponent component, MaintenanceStepAction action,
                                      MaintenanceStepStage stage = MaintenanceStepStage::execute) {
  MaintenanceStepDiagnostic step;
  step.index = 1;
  step.component = component;
  step.action = action;
  step.stage = stage;
  step.result = MaintenanceStepResult::failed;
  return step;
}

TEST(MaintenanceStepFailure, TheStepsEvidenceDecidesCodeAndReason) {
  using C = MaintenanceStepComponent;
  using A = MaintenanceStepAction;
  struct Case {
    const char* name;
    C component;
    A action;
    MaintenanceStepStage stage;
    std::optional<std::int32_t> native;
    std::optional<std::uint32_t> category;
    PlatformErrorCode code;
    std::optional<PlatformFailureReason> reason;
  };
  const auto execute = MaintenanceStepStage::execute;
  const auto verify = MaintenanceStepStage::verify;
  const Case cases[] = {
      {"missing program",
       C::dism,
       A::run,
       execute,
       2,
       {},
       PlatformErrorCode::Unsupported,
       PlatformFailureReason::ToolUnavailable},
      {"missing path on a scan request",
       C::uso_client,
       A::request_scan,
       execute,
       3,
       {},
       PlatformErrorCode::Unsupported,
       PlatformFailureReason::ToolUnavailable},
      {"missing file on a delete", C::print_queue, A::remove, execute, 2, {}, PlatformErrorCode::OperationFailed, {}},
      {"service disabled",
       C::spooler,
       A::start,
       execute,
       1058,
       {},
       PlatformErrorCode::OperationFailed,
       PlatformFailureReason::ServiceDisabled},
      {"service missing",
       C::w_search,
       A::query,
       execute,
       1060,
       {},
       PlatformErrorCode::OperationFailed,
       PlatformFailureReason::ServiceUnavailable},
      {"dependents running",
       C::bits,
       A::restart,
       execute,
       1051,
       {},
       PlatformErrorCode::OperationFailed,
       PlatformFailureReason::ServiceBusy},
      {"no answer in time",
       C::audiosrv,
       A::restart,
       execute,
       1053,
       {},
       PlatformErrorCode::OperationFailed,
       PlatformFailureReason::TimedOut},
      {"dependency deleted",
       C::wuauserv,
       A::start,
       execute,
       1075,
       {},
       PlatformErrorCode::OperationFailed,
       PlatformFailureReason::DependencyUnavailable},
      {"access denied on a service", C::spooler, A::stop, execute, 5, {}, PlatformErrorCode::AccessDenied, {}},
      {"privilege not held", C::w32_time, A::run, execute, 1314, {}, PlatformErrorCode::AccessDenied, {}},
      {"access denied while verifying",
       C::w32_time,
       A::run,
       verify,
       5,
       {},
       PlatformErrorCode::AccessDenied,
       PlatformFailureReason::VerificationPermissionDenied},
      {"verification failed",
       C::performance_data,
       A::query,
       verify,
       {},
       {},
       PlatformErrorCode::OperationFailed,
       PlatformFailureReason::VerificationFailed},
      {"permission category only", C::search_setting, A::write, execute, {}, 18U, PlatformErrorCode::AccessDenied, {}},
      {"nothing known", C::ipconfig, A::run, execute, {}, {}, PlatformErrorCode::OperationFailed, {}},
  };
  for (const Case& c : cases) {
    auto step = failed_step(c.component, c.action, c.stage);
    step.native_error = c.native;
    step.error_category = c.category;
    const auto failure = format_maintenance_step_failure(step);
    EXPECT_EQ(failure.code, c.code) << c.name;
    EXPECT_EQ(failure.failure_reason, c.reason) << c.name;
    EXPECT_EQ(failure.mutation_state, error::MutationState::NotAttempted) << c.name;
  }
}

TEST(MaintenanceStepFailure, TheTextNamesTheStepWithItsOutputEscaped) {
  auto step = failed_step(MaintenanceStepComponent::wuauserv, MaintenanceStepAction::restart);
  step.native_error = 1068;
  step.hresult = -2147023824;
  step.output_detail = "line one\nsaid \"no\"";
  EXPECT_EQ(format_maintenance_step_failure(step).diagnostic,
            "maintenance step failed: component=WindowsUpdate action=Restart stage=Execute native_error=Some(1068) "
            "exit_code=None hresult=Some(-2147023824) root_hresult=None output_detail=Some(\"line one\\nsaid "
            "\\\"no\\\"\")");
  auto quiet = failed_step(MaintenanceStepComponent::dism, MaintenanceStepAction::run);
  quiet.exit_code = 87;
  EXPECT_EQ(format_maintenance_step_failure(quiet).diagnostic,
            "maintenance step failed: component=Dism action=Run stage=Execute native_error=None exit_code=Some(87) "
            "hresult=None root_hresult=None output_detail=None");
}

TEST(MaintenanceStepLog, EachStepIsOneLineAndNoStepsIsAWarning) {
  test_support::LogCapture log;
  log_maintenance_step_result("0123456789ab", "windows.maintenance.dns-cache", 3, {});
  auto step = failed_step(MaintenanceStepComponent::cryptsvc, MaintenanceStepAction::start);
  step.before = MaintenanceServiceStatus::stopped;
  step.output_bytes = 12;
  const MaintenanceStepDiagnostic steps[] = {step};
  log_maintenance_step_result("0123456789ab", "windows.maintenance.update-components", 4, steps);
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0],
            "windows_maintenance_step_diagnostics_missing session_id=0123456789ab "
            "task_id=windows.maintenance.dns-cache request_id=3");
  EXPECT_EQ(messages[1],
            "windows_maintenance_step_result session_id=0123456789ab task_id=windows.maintenance.update-components "
            "request_id=4 step=1 component=CryptSvc action=Start stage=Execute result=Failed "
            "status_before=Some(Stopped) status_after=None startup=None state_query_failed=false "
            "native_error_code=None exit_code=None hresult=None root_hresult=None error_category=None output_bytes=12 "
            "output_detail=none elapsed_ms=0");
}

}  // namespace
}  // namespace quillmere::platform::elevation
