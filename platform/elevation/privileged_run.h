#pragma once

// What the maintenance helper records about one run of a task's elevated
// process while it watches it: the progress channel's state and counters, the
// steps the task reported, the wait and the exit code. The record travels in
// the helper's final event; the verdict says how the run ended.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/elevation/maintenance_helper_event.h"

namespace quillmere::platform::elevation {

inline constexpr std::uint8_t kMaxPrivilegedRunSteps = 32;
inline constexpr std::uint32_t kWaitFailedStatus = 4294967295U;
inline constexpr std::uint32_t kRestartRequiredExitCode = 3010;

class PrivilegedRunRecorder {
 public:
  // Setting up the progress channel succeeded, or failed with `os_error`.
  void channel_set_up();
  void channel_setup_failed(std::int32_t os_error);
  void channel_authenticated();
  // A connection closed unheard (its first line was not the token).
  void connection_rejected();
  void phase_reported();
  // A step with the next index is appended, one with a seen index replaces it.
  // Any other index ends the channel with an error (answers false).
  bool step_reported(MaintenanceStepDiagnostic step);
  // The channel ended with an error; `os_error` when the error carried one.
  void channel_failed(std::optional<std::int32_t> os_error);
  bool channel_usable() const noexcept { return record_.progress_channel_enabled && !record_.progress_channel_failed; }

  // The last wait's result: 0 once the process ended; a failed wait gives its error.
  void wait_finished(std::uint32_t status, std::optional<std::uint32_t> os_error);
  // The exit code as read (a negative code as its two's complement), or nothing when reading failed.
  void exit_code_read(std::optional<std::uint32_t> exit_code);
  [[nodiscard]] PrivilegedProcessDiagnostics finish(std::uint64_t elapsed_ms) const;

 private:
  PrivilegedProcessDiagnostics record_;
};

struct PrivilegedRunVerdict {
  // Nothing when the run completed.
  std::optional<PrivilegedProcessFailureStage> failure_stage;
  bool requires_restart = false;
  // The first step that failed, whose diagnostic a failure reports.
  std::optional<MaintenanceStepDiagnostic> first_failed_step;
  friend bool operator==(const PrivilegedRunVerdict&, const PrivilegedRunVerdict&) = default;
};

// A failed wait is "wait", an unread exit code "exitCodeRead"; exit codes 0 and
// 3010 (restart required) complete the run, any other is "processExit".
[[nodiscard]] PrivilegedRunVerdict judge_privileged_run(const PrivilegedProcessDiagnostics& diagnostics);

// The stage as log lines write it ("ProcessExit"), and an optional stage as
// "None" or "Some(ProcessExit)".
[[nodiscard]] std::string_view privileged_failure_stage_log_name(PrivilegedProcessFailureStage stage) noexcept;
[[nodiscard]] std::string optional_privileged_failure_stage_log_text(
    std::optional<PrivilegedProcessFailureStage> stage);

}  // namespace quillmere::platform::elevation
