#include <gtest/gtest.h>

#include "core/shared/error/core_error.h"

namespace quillmere::core::shared::error {
namespace {

using platform::error::PlatformError;
using platform::error::PlatformErrorCode;
using platform::error::PlatformFailureReason;

TEST(CoreErrorFromPlatformError, MapsEveryCodeAndDropsTheFailureReason) {
  struct Case {
    PlatformErrorCode from;
    CoreErrorCode to;
    std::optional<CoreErrorReason> reason;
  };
  const Case cases[] = {
      {PlatformErrorCode::AccessDenied, CoreErrorCode::PermissionDenied, std::nullopt},
      {PlatformErrorCode::UserCancelled, CoreErrorCode::OperationCancelled, std::nullopt},
      {PlatformErrorCode::ItemChanged, CoreErrorCode::OperationFailed, CoreErrorReason::ItemChanged},
      {PlatformErrorCode::InvalidData, CoreErrorCode::Platform, std::nullopt},
      {PlatformErrorCode::InvalidPath, CoreErrorCode::Platform, std::nullopt},
      {PlatformErrorCode::Io, CoreErrorCode::Platform, std::nullopt},
      {PlatformErrorCode::OperationFailed, CoreErrorCode::Platform, std::nullopt},
      {PlatformErrorCode::Unsupported, CoreErrorCode::Platform, std::nullopt},
  };
  for (const auto& c : cases) {
    const PlatformError source{.diagnostic = "diag",
                               .mutation_state = MutationState::MayHaveChanged,
                               .code = c.from,
                               .failure_reason = PlatformFailureReason::ServiceBusy,
                               .io_kind = std::nullopt,
                               .os_code = std::nullopt};
    const CoreError converted = core_error_from_platform_error(source);
    EXPECT_EQ(converted.code, c.to);
    EXPECT_EQ(converted.reason, c.reason);
    EXPECT_EQ(converted.diagnostic, "diag");
    EXPECT_EQ(converted.mutation_state, MutationState::MayHaveChanged);
  }
}

TEST(CoreError, NamedConstructorsAndReasonEncoding) {
  const CoreError busy = analysis_workers_busy_core_error();
  EXPECT_EQ(busy.code, CoreErrorCode::OperationBusy);
  EXPECT_EQ(busy.reason, CoreErrorReason::ScanResourcesReleasing);
  EXPECT_EQ(busy.display_text(), "native analysis workers are still shutting down");
  EXPECT_EQ(core_error_reason_byte(busy.reason), 3);
  EXPECT_EQ(core_error_reason_byte(std::nullopt), 13);

  const CoreError cancelled = operation_cancelled_core_error();
  EXPECT_EQ(cancelled, (CoreError{.diagnostic = "operation cancelled",
                                  .mutation_state = MutationState::NotAttempted,
                                  .code = CoreErrorCode::OperationCancelled,
                                  .reason = std::nullopt}));
  EXPECT_EQ(core_error_code_name(CoreErrorCode::PermissionDenied), "PermissionDenied");
  EXPECT_EQ(parse_core_error_reason_name("analysisRootExcluded"), CoreErrorReason::AnalysisRootExcluded);
  EXPECT_FALSE(parse_core_error_reason_name("AnalysisRootExcluded").has_value());
}

}  // namespace
}  // namespace quillmere::core::shared::error
