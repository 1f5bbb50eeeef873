#include "platform/elevation/privileged_run.h"

#include <algorithm>
#include <limits>

namespace quillmere::platform::elevation {
namespace {

void privileged_run_count(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

}  // namespace

void PrivilegedRunRecorder::channel_set_up() { record_.progress_channel_enabled = true; }

void PrivilegedRunRecorder::channel_setup_failed(std::int32_t os_error) {
  record_.progress_channel_setup_failed = true;
  record_.progress_channel_setup_error_code = os_error;
}

void PrivilegedRunRecorder::channel_authenticated() { record_.progress_channel_authenticated = true; }

void PrivilegedRunRecorder::connection_rejected() { privileged_run_count(record_.progress_rejected_connection_count); }

void PrivilegedRunRecorder::phase_reported() { privileged_run_count(record_.progress_event_count); }

bool PrivilegedRunRecorder::step_reported(MaintenanceStepDiagnostic step) {
  auto& steps = record_.steps;
  if (step.index == 0 || step.index > kMaxPrivilegedRunSteps || step.index > steps.size() + 1) {
    channel_failed(std::nullopt);
    return false;
  }
  privileged_run_count(record_.progress_event_count);
  if (step.index == steps.size() + 1) {
    steps.push_back(std::move(step));
  } else {
    steps[step.index - 1U] = std::move(step);
  }
  return true;
}

void PrivilegedRunRecorder::channel_failed(std::optional<std::int32_t> os_error) {
  record_.progress_channel_failed = true;
  record_.progress_channel_error_code = os_error;
}

void PrivilegedRunRecorder::wait_finished(std::uint32_t status, std::optional<std::uint32_t> os_error) {
  record_.wait_status = status;
  record_.wait_error_code = status == 0 ? std::nullopt : os_error;
}

void PrivilegedRunRecorder::exit_code_read(std::optional<std::uint32_t> exit_code) {
  record_.exit_code_read_succeeded = exit_code.has_value();
  record_.exit_code = exit_code.value_or(std::numeric_limits<std::uint32_t>::max());
}

PrivilegedProcessDiagnostics PrivilegedRunRecorder::finish(std::uint64_t elapsed_ms) const {
  PrivilegedProcessDiagnostics finished = record_;
  finished.elapsed_ms = elapsed_ms;
  return finished;
}

PrivilegedRunVerdict judge_privileged_run(const PrivilegedProcessDiagnostics& diagnostics) {
  PrivilegedRunVerdict verdict;
  if (diagnostics.wait_status != 0) {
    verdict.failure_stage = PrivilegedProcessFailureStage::wait;
  } else if (!diagnostics.exit_code_read_succeeded) {
    verdict.failure_stage = PrivilegedProcessFailureStage::exit_code_read;
  } else if (diagnostics.exit_code == kRestartRequiredExitCode) {
    verdict.requires_restart = true;
  } else if (diagnostics.exit_code != 0) {
    verdict.failure_stage = PrivilegedProcessFailureStage::process_exit;
  }
  if (verdict.failure_stage) {
    const auto failed =
        std::ranges::find(diagnostics.steps, MaintenanceStepResult::failed, &MaintenanceStepDiagnostic::result);
    if (failed != diagnostics.steps.end()) verdict.first_failed_step = *failed;
  }
  return verdict;
}

std::string_view privileged_failure_stage_log_name(PrivilegedProcessFailureStage stage) noexcept {
  switch (stage) {
    case PrivilegedProcessFailureStage::preparation:
      return "Preparation";
    case PrivilegedProcessFailureStage::launch:
      return "Launch";
    case PrivilegedProcessFailureStage::wait:
      return "Wait";
    case PrivilegedProcessFailureStage::exit_code_read:
      return "ExitCodeRead";
    case PrivilegedProcessFailureStage::process_exit:
      return "ProcessExit";
  }
  return "Unknown";
}

std::string optional_privileged_failure_stage_log_text(std::optional<PrivilegedProcessFailureStage> stage) {
  if (!stage) return "None";
  return "Some(" + std::string(privileged_failure_stage_log_name(*stage)) + ")";
}

}  // namespace quillmere::platform::elevation
