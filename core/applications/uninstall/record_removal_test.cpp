#include "core/applications/uninstall/record_removal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/shared/log/bounded_text.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::applications::uninstall {
namespace {

using platform::error::MutationState;
using platform::error::PlatformErrorCode;
using shared::error::CoreErrorCode;

constexpr std::string_view kId = "application-0123456789abcdef01234567";

class RecordRemoval : public ::testing::Test {
 protected:
  RecordRemovalServices services(std::expected<void, platform::error::PlatformError> outcome = {}) {
    return {.remove = [this, outcome](std::string_view id, bool dry_run, const std::stop_token&) {
              calls_.push_back(std::string(id) + (dry_run ? " preview" : ""));
              return outcome;
            },
            .catalog = {}};
  }

  test_support::TempFolder runtime_;
  shared::operations::OperationCoordinator coordinator_{runtime_.path(),
                                                        platform::host::testing::ClockForTests{}.steady()};
  std::vector<std::string> calls_;
};

TEST_F(RecordRemoval, OnlyWellFormedIdsReachTheRegistry) {
  const struct {
    std::string_view id;
    bool accepted;
  } cases[] = {
      {"application-0123456789abcdef01234567", true},   {"application-0123456789ABCDEF01234567", true},
      {"Application-0123456789abcdef01234567", false},  {"application-0123456789abcdef0123456", false},
      {"application-0123456789abcdef012345678", false}, {"application-0123456789abcdeg01234567", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    calls_.clear();
    test_support::LogCapture log;
    const auto removed = remove_uninstall_application_record(c.id, false, coordinator_, services());
    EXPECT_EQ(removed.has_value(), c.accepted);
    EXPECT_EQ(calls_.size(), c.accepted ? 1u : 0u);
    if (c.accepted) continue;
    EXPECT_EQ(removed.error().code, CoreErrorCode::InvalidInput);
    EXPECT_EQ(removed.error().diagnostic, "invalid application record ID");
    EXPECT_TRUE(log.events("application_record_removal_started").empty());
  }
}

TEST_F(RecordRemoval, APreviewLogsItsStartAndEndAsDryRun) {
  test_support::LogCapture log;
  ASSERT_TRUE(remove_uninstall_application_record(kId, true, coordinator_, services()).has_value());
  EXPECT_EQ(calls_, std::vector<std::string>{std::string(kId) + " preview"});
  const auto finished = log.events("application_record_removal_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_NE(finished[0].find("application_id=" + std::string(kId) + " dry_run=true verified=true files_deleted=0"),
            std::string::npos)
      << finished[0];
}

TEST_F(RecordRemoval, ARunningUninstallMakesTheRemovalBusy) {
  auto batch = shared::operations::begin_operation_on(&coordinator_, shared::operations::OperationKind::applications);
  ASSERT_TRUE(batch.has_value());
  const auto removed = remove_uninstall_application_record(kId, false, coordinator_, services());
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().code, CoreErrorCode::OperationBusy);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(RecordRemoval, PlatformFailuresKeepTheirMutationStateAndACancellationIsNoFailure) {
  test_support::LogCapture log;
  const auto failed = remove_uninstall_application_record(
      kId, false, coordinator_,
      services(std::unexpected(platform::error::make_platform_error(
          PlatformErrorCode::ItemChanged,
          "application record removal failed stage=Verify reason=record_still_present native_code=1306",
          MutationState::MayHaveChanged))));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, CoreErrorCode::OperationFailed);
  EXPECT_EQ(failed.error().mutation_state, MutationState::MayHaveChanged);
  EXPECT_EQ(log.events("application_record_removal_failed").size(), 1u);

  // A runaway diagnostic is cut at 8,192 characters, as every text in the log is.
  const std::string long_error = "record stage=Open native_code=5 " + std::string(9000, 'x');
  (void)remove_uninstall_application_record(
      kId, false, coordinator_,
      services(std::unexpected(platform::error::make_platform_error(PlatformErrorCode::AccessDenied, long_error))));
  const auto lines = log.events("application_record_removal_failed");
  ASSERT_EQ(lines.size(), 2u);
  const auto error = lines[1].substr(lines[1].find(" error=") + 7);
  EXPECT_EQ(error, long_error.substr(0, 8192) + std::string(shared::log::kTruncationMarker));
  log.clear();

  const auto cancelled = remove_uninstall_application_record(
      kId, false, coordinator_,
      services(std::unexpected(platform::error::make_platform_error(PlatformErrorCode::UserCancelled, "declined"))));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().code, CoreErrorCode::OperationCancelled);
  EXPECT_TRUE(log.events("application_record_removal_failed").empty());
  EXPECT_EQ(log.events("application_record_removal_cancelled").size(), 1u);
}

}  // namespace
}  // namespace quillmere::core::applications::uninstall
