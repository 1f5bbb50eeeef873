#include "app/dispatch/command_error.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/shared/log/logger.h"
#include "desktop/runtime/runtime.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::app::dispatch {
namespace {

namespace log = core::shared::log;
using core::shared::error::CoreError;
using core::shared::error::CoreErrorCode;
using core::shared::error::CoreErrorReason;
using core::shared::error::MutationState;
using nlohmann::json;

// Info and above, as the log file keeps them.
class LogCapture : public test_support::LogCapture {
 public:
  LogCapture() : test_support::LogCapture(log::Level::Info) {}
};

CoreError core_error(CoreErrorCode code, std::string diagnostic, MutationState state = MutationState::NotAttempted,
                     std::optional<CoreErrorReason> reason = std::nullopt) {
  return CoreError{.diagnostic = std::move(diagnostic), .mutation_state = state, .code = code, .reason = reason};
}

TEST(CommandError, CoreErrorsTranslateWithTheirLogLines) {
  struct Case {
    CoreError error;
    const char* expected_json;
    const char* expected_line;  // level and message of the one line written
  };
  const std::vector<Case> cases = {
      {core_error(CoreErrorCode::InvalidInput, "root excluded", MutationState::NotAttempted,
                  CoreErrorReason::AnalysisRootExcluded),
       R"({"code":"invalidInput","details":{"operation":"analyze_path","reason":"analysisRootExcluded"},"retryable":false})",
       "[ERROR] command_failed operation=analyze_path code=InvalidInput error=root excluded"},
      {core_error(CoreErrorCode::OperationBusy, "workers shutting down", MutationState::NotAttempted,
                  CoreErrorReason::ScanResourcesReleasing),
       R"({"code":"operationBusy","details":{"operation":"analyze_path","reason":"scanResourcesReleasing"},"retryable":true})",
       "[INFO] command_deferred operation=analyze_path reason=operation_busy"},
      {core_error(CoreErrorCode::OperationCancelled, "cancelled", MutationState::MayHaveChanged),
       R"({"code":"operationCancelled","details":{"mutationState":"mayHaveChanged","operation":"analyze_path"},"retryable":false})",
       "[INFO] command_cancelled operation=analyze_path"},
      {core_error(CoreErrorCode::OperationFailed, "changed", MutationState::MayHaveChanged,
                  CoreErrorReason::ItemChanged),
       R"({"code":"operationFailed","details":{"mutationState":"mayHaveChanged","operation":"analyze_path","reason":"itemChanged"},"retryable":true})",
       "[ERROR] command_failed operation=analyze_path code=OperationFailed error=changed"},
      {core_error(CoreErrorCode::PermissionDenied, "denied"),
       R"({"code":"permissionDenied","details":{"operation":"analyze_path"},"retryable":false})",
       "[ERROR] command_failed operation=analyze_path code=PermissionDenied error=denied"},
      {core_error(CoreErrorCode::Persistence, "disk full"),
       R"({"code":"persistenceFailed","details":{"operation":"analyze_path"},"retryable":true})",
       "[ERROR] command_failed operation=analyze_path code=Persistence error=disk full"},
      {core_error(CoreErrorCode::Platform, "io"),
       R"({"code":"operationFailed","details":{"operation":"analyze_path"},"retryable":true})",
       "[ERROR] command_failed operation=analyze_path code=Platform error=io"},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    const CommandError error = command_error_from_operation_error("analyze_path", c.error);
    // The text itself is compared, so the member order is checked too.
    EXPECT_EQ(command_error_json_text(error), c.expected_json);
    const std::string logged = capture.text();
    EXPECT_NE(logged.find("[quillmere_lib::commands::error]" + std::string(c.expected_line) + "\n"), std::string::npos)
        << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  }
}

TEST(CommandError, PlatformFailuresReachTheFrontEndThroughTheCoreMapping) {
  using platform::error::PlatformError;
  using platform::error::PlatformErrorCode;
  PlatformError changed;
  changed.code = PlatformErrorCode::ItemChanged;
  changed.mutation_state = MutationState::MayHaveChanged;
  const CommandError error = command_error_from_operation_error(
      "execute_cleanup", core::shared::error::core_error_from_platform_error(changed));
  EXPECT_EQ(
      command_error_json_text(error),
      R"({"code":"operationFailed","details":{"mutationState":"mayHaveChanged","operation":"execute_cleanup","reason":"itemChanged"},"retryable":true})");
}

TEST(CommandError, GenericAndJoinFailures) {
  const std::string long_text(8'193, 'x');
  {
    LogCapture capture;
    const CommandError error = command_error_from_failure("list_disks", long_text);
    EXPECT_EQ(command_error_json_text(error),
              R"({"code":"operationFailed","details":{"operation":"list_disks"},"retryable":true})");
    EXPECT_NE(capture.text().find("[ERROR] command_failed operation=list_disks error=" + std::string(8'192, 'x') +
                                  "\u2026[truncated]\n"),
              std::string::npos);
  }
  {
    LogCapture capture;
    const CommandError error =
        command_error_from_join_failure("list_history", desktop::runtime::JoinError{false, long_text});
    EXPECT_EQ(command_error_json_text(error),
              R"({"code":"taskJoinFailed","details":{"operation":"list_history"},"retryable":true})");
    // The framework's text is logged whole.
    const std::string logged = capture.text();
    EXPECT_NE(logged.find("[ERROR] command_worker_join_failed operation=list_history error="), std::string::npos);
    EXPECT_NE(logged.find(long_text + "\n"), std::string::npos);
    EXPECT_EQ(logged.find("[truncated]"), std::string::npos);
  }
}

}  // namespace
}  // namespace quillmere::app::dispatch
