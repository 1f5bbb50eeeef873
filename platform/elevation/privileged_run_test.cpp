#include "platform/elevation/privileged_run.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillmere::platform::elevation {
namespace {

MaintenanceStepDiagnostic run_step(std::uint8_t index, MaintenanceStepResult result, std::uint64_t elapsed = 0) {
  MaintenanceStepDiagnostic step;
  step.index = index;
  step.result = result;
  step.elapsed_ms = elapsed;
  return step;
}

TEST(PrivilegedRunRecorder, StepsAreAppendedInOrderReplacedByIndexAndABadIndexEndsTheChannel) {
  PrivilegedRunRecorder recorder;
  recorder.channel_set_up();
  recorder.channel_authenticated();
  EXPECT_TRUE(recorder.step_reported(run_step(1, MaintenanceStepResult::started)));
  EXPECT_TRUE(recorder.step_reported(run_step(2, MaintenanceStepResult::started)));
  EXPECT_TRUE(recorder.step_reported(run_step(1, MaintenanceStepResult::succeeded, 7)));
  recorder.phase_reported();
  EXPECT_TRUE(recorder.channel_usable());
  // Beyond the next index: the channel fails without an operating-system code.
  EXPECT_FALSE(recorder.step_reported(run_step(4, MaintenanceStepResult::started)));
  EXPECT_FALSE(recorder.channel_usable());
  recorder.wait_finished(0, 5);
  recorder.exit_code_read(0);
  const auto record = recorder.finish(99);
  ASSERT_EQ(record.steps.size(), 2U);
  EXPECT_EQ(record.steps[0], run_step(1, MaintenanceStepResult::succeeded, 7));
  EXPECT_EQ(record.progress_event_count, 4U);
  EXPECT_TRUE(record.progress_channel_failed);
  EXPECT_EQ(record.progress_channel_error_code, std::nullopt);
  EXPECT_EQ(record.wait_error_code, std::nullopt);  // the wait succeeded
  EXPECT_EQ(record.elapsed_ms, 99U);

  for (const std::uint8_t bad : {std::uint8_t{0}, std::uint8_t{33}}) {
    PrivilegedRunRecorder fresh;
    fresh.channel_set_up();
    EXPECT_FALSE(fresh.step_reported(run_step(bad, MaintenanceStepResult::started)));
    EXPECT_TRUE(fresh.finish(0).steps.empty());
  }
}

TEST(PrivilegedRunVerdict, StageFollowsWaitExitCodeReadAndExitCode) {
  struct Case {
    std::uint32_t wait_status;
    std::optional<std::uint32_t> exit_code;
    PrivilegedRunVerdict expected;
  };
  const auto failed_step = run_step(2, MaintenanceStepResult::failed);
  const std::vector<Case> cases = {
      {0, 0, {std::nullopt, false, std::nullopt}},
      {0, 3010, {std::nullopt, true, std::nullopt}},
      {0, 1, {PrivilegedProcessFailureStage::process_exit, false, failed_step}},
      {0, 4294967295U, {PrivilegedProcessFailureStage::process_exit, false, failed_step}},
      {0, std::nullopt, {PrivilegedProcessFailureStage::exit_code_read, false, failed_step}},
      {kWaitFailedStatus, 0, {PrivilegedProcessFailureStage::wait, false, failed_step}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wait_status);
    PrivilegedRunRecorder recorder;
    recorder.channel_set_up();
    ASSERT_TRUE(recorder.step_reported(run_step(1, MaintenanceStepResult::succeeded)));
    ASSERT_TRUE(recorder.step_reported(failed_step));
    ASSERT_TRUE(recorder.step_reported(run_step(3, MaintenanceStepResult::failed)));
    recorder.wait_finished(c.wait_status, 6);
    recorder.exit_code_read(c.exit_code);
    const auto record = recorder.finish(1);
    EXPECT_EQ(judge_privileged_run(record), c.expected);
    if (!c.exit_code) {
      EXPECT_EQ(record.exit_code, 4294967295U);
    }
    if (c.wait_status != 0) {
      EXPECT_EQ(record.wait_error_code, 6U);
    }
  }
}

TEST(PrivilegedRunVerdict, LogFormsOfAnOptionalStage) {
  EXPECT_EQ(optional_privileged_failure_stage_log_text(std::nullopt), "None");
  EXPECT_EQ(optional_privileged_failure_stage_log_text(PrivilegedProcessFailureStage::wait), "Some(Wait)");
  EXPECT_EQ(optional_privileged_failure_stage_log_text(PrivilegedProcessFailureStage::exit_code_read),
            "Some(ExitCodeRead)");
  EXPECT_EQ(optional_privileged_failure_stage_log_text(PrivilegedProcessFailureStage::process_exit),
            "Some(ProcessExit)");
}

}  // namespace
}  // namespace quillmere::platform::elevation
