#include "core/applications/uninstall/catalog_close.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/shared/operations/operation_coordinator.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/temp_folder.h"

namespace quillmere::core::applications::uninstall {
namespace {

namespace fs = std::filesystem;
namespace processes = shared::processes;
using Mode = processes::ApplicationCloseMode;

ApplicationUninstallCandidate running(std::string id, std::optional<NativeUninstallCommand> method,
                                      std::vector<std::string> executables) {
  ApplicationUninstallCandidate c;
  c.application_id = std::move(id);
  c.name = "Orbit Paint";
  c.primary_identifier = "OrbitPaint";
  c.running_processes = {"orbit.exe", "Orbit Paint"};
  c.capability = ApplicationUninstallCapability::applicationRunning;
  c.uninstall_method = std::move(method);
  c.known_executable_paths = std::move(executables);
  return c;
}

class CatalogCloseTest : public ::testing::Test {
 protected:
  CatalogCloseTest() {
    catalog_.catalog_actionable = true;
    catalog_.candidates.push_back(
        running("app-msi", platform::inventory::MsiUninstall{.machine_context = true}, {"C:\\Orbit\\orbit.exe"}));
    catalog_.candidates.push_back(running("app-named", platform::inventory::ScoopUninstall{}, {}));
    auto idle = running("app-idle", platform::inventory::ScoopUninstall{}, {"C:\\Idle\\idle.exe"});
    idle.running_processes.clear();
    idle.capability = ApplicationUninstallCapability::ready;
    catalog_.candidates.push_back(idle);
    recount_uninstall_catalog(catalog_);
    services_.to_host = [](std::string_view path) { return std::optional<fs::path>("/host/" + std::string(path)); };
    services_.close = [this](const std::vector<processes::ApplicationCloseTarget>& targets,
                             Mode mode) -> std::expected<processes::ApplicationCloseResult, shared::error::CoreError> {
      handed_ = targets;
      processes::ApplicationCloseResult result;
      result.mode = mode;
      for (const auto& target : targets) {
        processes::ApplicationCloseTargetResult one;
        one.target_id = target.target_id;
        // Name-only targets are counted by the closing service, never signalled: they stay.
        if (target.paths.empty()) one.remaining_processes = {"orbit.exe"};
        result.targets.push_back(one);
      }
      return result;
    };
  }

  ApplicationUninstallCatalog catalog_;
  test_support::TempFolder runtime_;
  shared::operations::OperationCoordinator coordinator_{runtime_.path(),
                                                        platform::host::testing::ClockForTests{}.steady()};
  CatalogCloseServices services_{.port = platform::system_resources::ProcessView(platform::host::testing::ClockForTests{}.clock())};
  std::optional<std::vector<processes::ApplicationCloseTarget>> handed_;
};

TEST_F(CatalogCloseTest, RequestsAreRefusedBeforeAnyProcessIsTouched) {
  struct Case {
    std::vector<std::string> ids;
    Mode mode;
    std::string_view text;
  };
  const Case cases[] = {
      {{}, Mode::Graceful, "the application close selection is invalid"},
      {{"app-msi", "app-msi"}, Mode::Graceful, "the application close selection is invalid"},
      {{"app-msi", "app-gone"}, Mode::Graceful, "the application close request contains an unknown application"},
      {{"app-idle"}, Mode::Graceful, "the application close target is not running in the reviewed catalog"},
      {{"app-msi", "app-named"}, Mode::Force, "the application close target has no known executable to force closed"},
  };
  for (const auto& c : cases) {
    const auto before = catalog_;
    auto closed = close_uninstall_catalog_applications({c.ids, c.mode}, catalog_, coordinator_, services_);
    ASSERT_FALSE(closed) << c.text;
    EXPECT_EQ(closed.error().diagnostic, c.text);
    EXPECT_FALSE(handed_) << c.text;
    EXPECT_EQ(catalog_.ready_count, before.ready_count);
  }
  catalog_.catalog_actionable = false;
  auto stale = close_uninstall_catalog_applications({{"app-msi"}, Mode::Graceful}, catalog_, coordinator_, services_);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().diagnostic, "application uninstall catalog is not actionable");
}

TEST_F(CatalogCloseTest, KnownExecutablesAreClosedByPathAndOnlyClosedApplicationsBecomeActionable) {
  auto closed = close_uninstall_catalog_applications({{"app-msi", "app-named"}, Mode::Graceful}, catalog_, coordinator_, services_);
  ASSERT_TRUE(closed) << closed.error().diagnostic;
  // A graceful close that leaves a process running is no success: the page must not go on to
  // the uninstall, and it asks the user to close the application known by name only.
  const auto& result = closed->close_result;
  ASSERT_EQ(result.targets.size(), 2u);
  EXPECT_EQ(result.targets[0].status, processes::ApplicationCloseTargetStatus::Completed);
  EXPECT_EQ(result.targets[1].status, processes::ApplicationCloseTargetStatus::Failed);
  EXPECT_EQ(result.targets[1].remaining_processes, std::vector<std::string>{"orbit.exe"});
  EXPECT_EQ(result.failed_target_count, 1u);
  EXPECT_EQ(closed->manual_close_ids, std::vector<std::string>{"app-named"});
  ASSERT_TRUE(handed_);
  ASSERT_EQ(handed_->size(), 2u);
  EXPECT_EQ((*handed_)[0].paths, std::vector<fs::path>{"/host/C:\\Orbit\\orbit.exe"});
  EXPECT_TRUE((*handed_)[0].image_names.empty());
  EXPECT_TRUE((*handed_)[1].paths.empty());
  EXPECT_EQ((*handed_)[1].image_names, (std::vector<std::string>{"Orbit Paint", "OrbitPaint", "orbit.exe"}));

  EXPECT_EQ(catalog_.candidates[0].capability, ApplicationUninstallCapability::requiresElevation);
  EXPECT_TRUE(catalog_.candidates[0].running_processes.empty());
  EXPECT_EQ(catalog_.candidates[1].capability, ApplicationUninstallCapability::applicationRunning);
  EXPECT_EQ(catalog_.candidates[1].running_processes.size(), 2u);
  EXPECT_EQ(catalog_.ready_count, 2u);
  EXPECT_EQ(catalog_.blocked_count, 1u);
}

// The catalog's machine as the closing service sees it: its listed processes by name and id, a
// close request taking the process out of the list unless it is stubborn, and a clock that runs
// on by itself so that the graceful wait ends.
class CatalogMachineCloseTest : public CatalogCloseTest {
 protected:
  CatalogMachineCloseTest() {
    namespace sr = platform::system_resources;
    for (const auto& [name, pid] :
         std::vector<std::pair<std::string, std::uint32_t>>{{"orbit.exe", 41}, {"Orbit Paint", 42}}) {
      sr::ProcessControlRecord record;
      record.identity = {pid, 0};
      record.image_name = name;
      record.owner_class = sr::ProcessOwnerClass::CurrentSession;
      listed_.push_back(record);
    }
    sr::ProcessView port(platform::host::testing::clock_stepping_by(std::chrono::milliseconds(200)));
    port.capture_snapshot = [this]() -> std::expected<sr::ProcessControlSnapshot, platform::error::PlatformError> {
      return listed_;
    };
    port.request_close = [this](const sr::ProcessControlRecord& process, sr::ProcessCloseMode mode) {
      asked_.emplace_back(process.identity.pid, mode);
      if (mode == sr::ProcessCloseMode::Force || !stubborn_)
        std::erase_if(listed_, [&](const auto& r) { return r.identity.pid == process.identity.pid; });
      return sr::ProcessCloseAttempt{sr::ProcessCloseAttemptStatus::Requested, 0, {}};
    };
    services_.close = nullptr;
    services_.port = port;
    services_.to_host = [](std::string_view path) {
      std::string host(path.substr(3));
      std::ranges::replace(host, '\\', '/');
      return std::optional<fs::path>(fs::path("/host") / host);
    };
  }

  platform::system_resources::ProcessControlSnapshot listed_;
  std::vector<std::pair<std::uint32_t, platform::system_resources::ProcessCloseMode>> asked_;
  bool stubborn_ = false;
};

// On the catalog's machine a process is known by its listed name and id: the process of a known
// executable is asked to end by its id; one that only shares a name of an application known by
// names alone is counted, never asked, and the application stays blocked until the user closed it
// and a new check finds it gone.
TEST_F(CatalogMachineCloseTest, TheProcessOfAKnownExecutableIsEndedAndANameAloneWaitsForTheUser) {
  using Status = processes::ApplicationCloseTargetStatus;
  auto closed = close_uninstall_catalog_applications({{"app-msi", "app-named"}, Mode::Graceful}, catalog_, coordinator_, services_);
  ASSERT_TRUE(closed) << closed.error().diagnostic;
  EXPECT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_.at(0).first, 41u);
  const auto& first = closed->close_result;
  ASSERT_EQ(first.targets.size(), 2u);
  EXPECT_EQ(first.targets[0].status, Status::Completed);
  EXPECT_TRUE(first.targets[0].remaining_processes.empty());
  EXPECT_EQ(first.targets[1].status, Status::Failed);
  EXPECT_EQ(first.targets[1].remaining_processes, std::vector<std::string>{"Orbit Paint"});
  EXPECT_EQ(first.failed_target_count, 1u);
  EXPECT_EQ(closed->manual_close_ids, std::vector<std::string>{"app-named"});
  EXPECT_EQ(catalog_.candidates[0].capability, ApplicationUninstallCapability::requiresElevation);
  EXPECT_EQ(catalog_.candidates[1].capability, ApplicationUninstallCapability::applicationRunning);

  // The user closed it; checking again finds nothing left and the application can be uninstalled.
  listed_.clear();
  auto checked = close_uninstall_catalog_applications({{"app-named"}, Mode::Graceful}, catalog_, coordinator_, services_);
  ASSERT_TRUE(checked) << checked.error().diagnostic;
  EXPECT_EQ(asked_.size(), 1u);
  ASSERT_EQ(checked->close_result.targets.size(), 1u);
  EXPECT_EQ(checked->close_result.targets[0].status, Status::Completed);
  EXPECT_EQ(checked->close_result.failed_target_count, 0u);
  EXPECT_EQ(checked->manual_close_ids, std::vector<std::string>{"app-named"});
  EXPECT_EQ(catalog_.candidates[1].capability, ApplicationUninstallCapability::ready);
  EXPECT_TRUE(catalog_.candidates[1].running_processes.empty());
  EXPECT_EQ(catalog_.blocked_count, 0u);
}

// A known executable whose process ignores the request stays running and is offered for force,
// which ends it by the id the machine listed.
TEST_F(CatalogMachineCloseTest, AKnownExecutableLeftRunningFailsAndIsForcedByItsListedId) {
  using Status = processes::ApplicationCloseTargetStatus;
  namespace sr = platform::system_resources;
  stubborn_ = true;
  auto closed = close_uninstall_catalog_applications({{"app-msi"}, Mode::Graceful}, catalog_, coordinator_, services_);
  ASSERT_TRUE(closed) << closed.error().diagnostic;
  EXPECT_EQ(closed->close_result.targets.at(0).status, Status::Failed);
  EXPECT_EQ(closed->close_result.targets.at(0).remaining_processes, std::vector<std::string>{"orbit.exe"});
  EXPECT_TRUE(closed->manual_close_ids.empty());
  EXPECT_EQ(catalog_.candidates[0].capability, ApplicationUninstallCapability::applicationRunning);

  auto forced = close_uninstall_catalog_applications({{"app-msi"}, Mode::Force}, catalog_, coordinator_, services_);
  ASSERT_TRUE(forced) << forced.error().diagnostic;
  EXPECT_EQ(forced->close_result.targets.at(0).status, Status::Completed);
  EXPECT_EQ(asked_.back(), std::make_pair(std::uint32_t{41}, sr::ProcessCloseMode::Force));
  EXPECT_EQ(catalog_.candidates[0].capability, ApplicationUninstallCapability::requiresElevation);
  EXPECT_EQ(listed_.size(), 1u);
  EXPECT_EQ(listed_[0].image_name, "Orbit Paint");
}

// While it waits, the close tells after each look how many processes of each application are
// left and how long it has waited on its own clock: here the user closes one of two windows after
// the first look, the other ignores the request, and the close waits to its graceful deadline.
TEST_F(CatalogMachineCloseTest, EveryLookTellsTheProcessesLeftAndTheWaitSoFar) {
  namespace sr = platform::system_resources;
  stubborn_ = true;
  auto second = listed_.front();
  second.identity = {43, 0};
  listed_.push_back(second);
  std::vector<ApplicationUninstallCloseProgress> told;
  services_.progress = [&](const ApplicationUninstallCloseProgress& progress) {
    told.push_back(progress);
    if (told.size() == 1)
      std::erase_if(listed_, [](const sr::ProcessControlRecord& r) { return r.identity.pid == 43; });
  };
  auto closed = close_uninstall_catalog_applications({{"app-msi", "app-named"}, Mode::Graceful}, catalog_, coordinator_,
                                                     services_);
  ASSERT_TRUE(closed) << closed.error().diagnostic;
  ASSERT_GE(told.size(), 3u);
  const auto left = [](const ApplicationUninstallCloseProgress& progress) {
    std::vector<std::pair<std::string, std::uint64_t>> counts;
    for (const auto& target : progress.targets)
      counts.emplace_back(target.application_id, target.remaining_process_count);
    return counts;
  };
  using Counts = std::vector<std::pair<std::string, std::uint64_t>>;
  // The application known by its names alone counts every process of those names: its own
  // "Orbit Paint" and the "orbit.exe" processes.
  EXPECT_EQ(left(told.front()), (Counts{{"app-msi", 2}, {"app-named", 3}}));
  for (std::size_t look = 1; look < told.size(); ++look) {
    EXPECT_EQ(left(told[look]), (Counts{{"app-msi", 1}, {"app-named", 2}})) << look;
    EXPECT_GT(told[look].elapsed_ms, told[look - 1].elapsed_ms) << look;
    EXPECT_EQ(told[look].mode, Mode::Graceful);
  }
  // It gave up at its graceful deadline.
  EXPECT_GE(closed->close_result.elapsed_ms, 5000u);
  EXPECT_EQ(closed->close_result.targets.at(0).remaining_processes, std::vector<std::string>{"orbit.exe"});
}

}  // namespace
}  // namespace quillmere::core::applications::uninstall
