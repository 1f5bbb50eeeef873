#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/host/clock_for_tests.h"
#include "core/shared/log/logger.h"
#include "core/shared/operations/operation_coordinator.h"
#include "platform/host/lock_file.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::core::shared::operations {
namespace {

using error::CoreErrorCode;
using ::testing::HasSubstr;
using Result = std::expected<OperationGuard, error::CoreError>;

class OperationCoordinatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::init(log::LogOptions{.folder = folder_ / "logs", .standard_output = false, .clock = platform::host::testing::ClockForTests{}.clock()});
  }
  void TearDown() override { log::init(log::LogOptions{.clock = platform::host::testing::ClockForTests{}.clock()}); }

  // The messages of the log lines written so far (after "[date][time][target][LEVEL] ").
  std::vector<std::string> lines() {
    std::vector<std::string> messages;
    std::ifstream in(folder_ / "logs" / std::string(log::kLogFileName));
    for (std::string line; std::getline(in, line);) {
      const auto start = line.find("] ");
      messages.push_back(start == std::string::npos ? line : line.substr(start + 2));
    }
    return messages;
  }

  // Starts begin_operation on another thread and waits until it is queued.
  std::future<Result> begin_queued(OperationCoordinator& coordinator, OperationKind kind, std::size_t queued_after) {
    auto future = std::async(std::launch::async, [&coordinator, kind] { return coordinator.begin_operation(kind); });
    EXPECT_TRUE(test_support::wait_until([&] { return coordinator.queued_count() >= queued_after; }))
        << "the operation never joined the queue";
    EXPECT_EQ(coordinator.queued_count(), queued_after);
    return future;
  }

  // A waiter that must stay queued is given a short while to show it is not; one that must be let
  // go is given the run's patience for its thread to be scheduled on a loaded machine.
  static bool is_ready(std::future<Result>& future) {
    return future.wait_for(test_support::must_not_happen_window()) == std::future_status::ready;
  }
  static bool becomes_ready(std::future<Result>& future) {
    return future.wait_for(test_support::patience()) == std::future_status::ready;
  }

  test_support::TempFolder temp_;
  const std::filesystem::path folder_ = temp_.path() / "runtime";
};

TEST_F(OperationCoordinatorTest, SecondOperationOfAKindIsBusyAndIdsGrow) {
  OperationCoordinator coordinator(folder_, platform::host::testing::ClockForTests{}.steady());
  auto first = coordinator.begin_operation(OperationKind::large_files);
  ASSERT_TRUE(first.has_value());
  auto second = coordinator.begin_operation(OperationKind::large_files);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, CoreErrorCode::OperationBusy);
  EXPECT_EQ(second.error().diagnostic, "another Quillmere operation is already running: large_files (" +
                                           std::to_string(first->operation_id()) + ")");
  // A kind without claims never waits for another kind.
  auto other = coordinator.begin_operation(OperationKind::analysis);
  ASSERT_TRUE(other.has_value());
  EXPECT_GT(other->operation_id(), first->operation_id());

  const auto first_id = first->operation_id();
  *first = std::move(*other);  // releases the large_files operation
  auto again = coordinator.begin_operation(OperationKind::large_files);
  ASSERT_TRUE(again.has_value());
  EXPECT_GT(again->operation_id(), first_id);
  EXPECT_THAT(lines(), ::testing::Contains(HasSubstr("operation_finished operation_id=" + std::to_string(first_id) +
                                                     " operation_kind=large_files status=failed cancelled=false")));
}

TEST_F(OperationCoordinatorTest, ConflictingClaimsWaitInArrivalOrder) {
  OperationCoordinator coordinator(folder_, platform::host::testing::ClockForTests{}.steady());
  auto maintenance = coordinator.begin_operation(OperationKind::system_maintenance_execution);
  ASSERT_TRUE(maintenance.has_value());
  // Needs filesystem_mutation, held by the maintenance execution.
  auto execution = begin_queued(coordinator, OperationKind::privacy_execution, 1);
  // Conflicts with nothing active, but with the execution queued ahead of it.
  auto scan = begin_queued(coordinator, OperationKind::privacy_scan, 2);
  // A queued kind is busy too.
  auto duplicate = coordinator.begin_operation(OperationKind::privacy_scan);
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error().code, CoreErrorCode::OperationBusy);
  EXPECT_FALSE(is_ready(execution));
  EXPECT_FALSE(is_ready(scan));

  maintenance = coordinator.begin_operation(OperationKind::analysis);  // releases the maintenance execution
  ASSERT_TRUE(becomes_ready(execution));
  auto execution_guard = execution.get();
  ASSERT_TRUE(execution_guard.has_value());
  EXPECT_FALSE(is_ready(scan));

  execution_guard->mark_completed();
  execution_guard = std::unexpected(error::make_core_error(CoreErrorCode::OperationFailed, "released"));
  auto scan_guard = scan.get();
  ASSERT_TRUE(scan_guard.has_value());
  EXPECT_EQ(coordinator.queued_count(), 0u);
}

TEST_F(OperationCoordinatorTest, ChangeWaitsForTheScanOfItsConfiguration) {
  OperationCoordinator coordinator(folder_, platform::host::testing::ClockForTests{}.steady());
  auto scan = coordinator.begin_operation(OperationKind::startup_scan);
  ASSERT_TRUE(scan.has_value());
  auto change = begin_queued(coordinator, OperationKind::startup_change, 1);
  EXPECT_FALSE(is_ready(change));
  scan = std::unexpected(error::make_core_error(CoreErrorCode::OperationFailed, "released"));
  ASSERT_TRUE(change.get().has_value());
}

TEST_F(OperationCoordinatorTest, CancelWhileQueuedFailsTheWaiterAndLetsOthersGo) {
  OperationCoordinator coordinator(folder_, platform::host::testing::ClockForTests{}.steady());
  auto change = coordinator.begin_operation(OperationKind::system_settings_change);
  ASSERT_TRUE(change.has_value());
  auto scan = begin_queued(coordinator, OperationKind::system_settings_scan, 1);
  const auto before = coordinator.queued_count();

  coordinator.cancel_operation_of_kind(OperationKind::system_settings_scan);
  auto result = scan.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), error::operation_cancelled_core_error());
  EXPECT_EQ(before, 1u);
  EXPECT_EQ(coordinator.queued_count(), 0u);
  EXPECT_FALSE(change->is_cancelled());
  EXPECT_THAT(lines(), ::testing::Contains(HasSubstr("operation_cancel_requested operation_id=")));

  // Nothing of the kind left: cancelling again changes and logs nothing.
  const auto count = lines().size();
  coordinator.cancel_operation_of_kind(OperationKind::system_settings_scan);
  EXPECT_EQ(lines().size(), count);
}

TEST_F(OperationCoordinatorTest, FinalStatusAndCancellationAreLogged) {
  struct Case {
    bool complete;
    bool defer;
    bool cancel;
    std::string expected;
  };
  const Case cases[] = {
      {true, false, false, "status=completed cancelled=false"}, {false, true, false, "status=deferred cancelled=false"},
      {false, false, false, "status=failed cancelled=false"},   {false, false, true, "status=cancelled cancelled=true"},
      {true, false, true, "status=completed cancelled=true"},
  };
  // The elapsed time is the coordinator's clock's, from the start to the end of the operation.
  platform::host::testing::ClockForTests clock;
  OperationCoordinator coordinator(folder_, clock.steady());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    {
      auto guard = coordinator.begin_operation(OperationKind::cleanup);
      ASSERT_TRUE(guard.has_value());
      clock.advance(std::chrono::milliseconds(1500));
      const std::stop_token token = clone_operation_cancellation_flag(*guard);
      EXPECT_TRUE(ensure_operation_not_cancelled(*guard).has_value());
      if (c.cancel) {
        coordinator.cancel_operation_of_kind(OperationKind::cleanup);
        EXPECT_TRUE(token.stop_requested());
        EXPECT_EQ(ensure_operation_not_cancelled(*guard).error(), error::operation_cancelled_core_error());
      }
      if (c.complete) mark_operation_completed(*guard);
      if (c.defer) mark_operation_deferred(*guard);
    }
    EXPECT_THAT(lines().back(), HasSubstr(c.expected));
    EXPECT_THAT(lines().back(), ::testing::MatchesRegex("operation_finished operation_id=[0-9]+ "
                                                        "operation_kind=cleanup status=[a-z]+ cancelled=[a-z]+ "
                                                        "elapsed_ms=1500"));
  }
}

TEST_F(OperationCoordinatorTest, LockFilesKeepASecondProcessOut) {
  OperationCoordinator ours(folder_, platform::host::testing::ClockForTests{}.steady());
  OperationCoordinator other_process(
      folder_, platform::host::testing::ClockForTests{}.steady());  // separate lock-file opens, like another process

  auto held = ours.begin_operation(OperationKind::startup_change);
  ASSERT_TRUE(held.has_value());
  EXPECT_TRUE(std::filesystem::exists(folder_ / "operation-startup_change.lock"));
  EXPECT_TRUE(std::filesystem::exists(folder_ / "resource-startup_configuration.lock"));

  // The kind lock and the exclusive resource lock both refuse.
  for (const auto kind : {OperationKind::startup_change, OperationKind::startup_scan}) {
    auto refused = other_process.begin_operation(kind);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, CoreErrorCode::OperationBusy);
    EXPECT_THAT(refused.error().diagnostic, HasSubstr("another Quillmere process holds the lock of"));
  }
  // A refused registration leaves nothing behind in its coordinator.
  EXPECT_EQ(other_process.active_count(), 0u);

  held = std::unexpected(error::make_core_error(CoreErrorCode::OperationFailed, "released"));
  auto scan_ours = ours.begin_operation(OperationKind::startup_scan);
  ASSERT_TRUE(scan_ours.has_value());
  // Shared resource locks admit each other; only the kind lock is exclusive.
  auto change_other = other_process.begin_operation(OperationKind::startup_change);
  ASSERT_FALSE(change_other.has_value());
  EXPECT_THAT(change_other.error().diagnostic, HasSubstr("startup_configuration"));
}

TEST_F(OperationCoordinatorTest, LockFileFailuresAndMissingRuntimeFolderAreErrors) {
  // The runtime folder path is taken by a regular file: the lock folder cannot be made.
  std::filesystem::create_directories(folder_);
  const auto blocked = folder_ / "not-a-folder";
  { std::ofstream(blocked) << "x"; }
  OperationCoordinator coordinator(blocked, platform::host::testing::ClockForTests{}.steady());
  auto result = coordinator.begin_operation(OperationKind::cleanup);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, CoreErrorCode::Platform);
  EXPECT_THAT(result.error().diagnostic, HasSubstr("create operation lock folder: kind="));

  OperationCoordinator unconfigured{RuntimeFolderProvider{}, platform::host::testing::ClockForTests{}.steady()};
  auto refused = unconfigured.begin_operation(OperationKind::cleanup);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), error::storage_paths_not_configured_core_error());
}

}  // namespace
}  // namespace quillmere::core::shared::operations
