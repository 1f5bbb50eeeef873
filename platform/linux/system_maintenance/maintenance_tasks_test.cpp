#include "platform/windows/system_maintenance/maintenance_tasks.h"

#include <gtest/gtest.h>

#include "platform/windows/api/standin/standin_extensions.h"
#include "platform/windows/api/standin/standin_test_machine.h"

namespace quillmere::platform::windows::system_maintenance {
namespace {

using D = WindowsMaintenanceDiagnostic;

class MaintenanceTasksTest : public ::testing::Test {
 protected:
  MaintenanceTasksTest() {
    machine_->map_tool("C:\\Windows\\System32\\sc.exe", QUILLMERE_STANDIN_WINDOWS_TOOL);
    machine_->map_tool("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                       QUILLMERE_STANDIN_WINDOWS_TOOL);
  }
  std::vector<std::string> all_ids() const {
    return {windows_maintenance_task_ids().begin(), windows_maintenance_task_ids().end()};
  }
  api::standin::StandinTestMachine machine_{"maintenance_machine.json"};
};

TEST_F(MaintenanceTasksTest, TheInspectionChecksToolsAndServicesOfThisMachine) {
  // No system-disk tool, no Spooler service, and the update services lack wuauserv.
  std::filesystem::remove(*machine_->to_host("C:\\Windows\\System32\\chkdsk.exe"));
  machine_->extensions().services().inject_fault({"Spooler", "open", 1060});
  const auto inspected = inspect_windows_maintenance_tasks(machine_->api(), all_ids(), [] { return false; });
  ASSERT_TRUE(inspected) << inspected.error().diagnostic;
  ASSERT_EQ(inspected->size(), 11U);
  std::map<std::string, std::optional<D>> found;
  for (const auto& inspection : *inspected) {
    EXPECT_EQ(inspection.available, !inspection.diagnostic) << inspection.task_id;
    EXPECT_EQ(inspection.requires_elevation, inspection.task_id != "windows.maintenance.explorer-cache");
    found[inspection.task_id] = inspection.diagnostic;
  }
  EXPECT_EQ(found["windows.maintenance.system-disk"], D::tool_unavailable);
  EXPECT_EQ(found["windows.maintenance.print-queue"], D::component_unavailable);
  EXPECT_EQ(found["windows.maintenance.dns-cache"], std::nullopt);
  EXPECT_EQ(found["windows.maintenance.time-sync"], std::nullopt);
  EXPECT_EQ(found["windows.maintenance.update-components"], std::nullopt);
}

TEST_F(MaintenanceTasksTest, AServiceQueryThatCannotRunIsACheckFailureNotAMissingComponent) {
  machine_->map_tool("C:\\Windows\\System32\\sc.exe", "/nonexistent/sc");
  const std::vector<std::string> ids{"windows.maintenance.audio-service", "windows.maintenance.update-components"};
  const auto inspected = inspect_windows_maintenance_tasks(machine_->api(), ids, [] { return false; });
  ASSERT_TRUE(inspected);
  EXPECT_EQ((*inspected)[0].diagnostic, D::check_failed);
  EXPECT_EQ((*inspected)[1].diagnostic, D::check_failed);
}

TEST_F(MaintenanceTasksTest, UnknownIdsAndCancellationEndTheInspection) {
  auto ids = all_ids();
  ids.push_back("windows.maintenance.defrag");
  const auto unknown = inspect_windows_maintenance_tasks(machine_->api(), ids, [] { return false; });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().diagnostic, "system maintenance task identifier is unsupported");
  int asked = 0;
  const auto cancelled = inspect_windows_maintenance_tasks(machine_->api(), all_ids(), [&] { return ++asked >= 4; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().diagnostic, "system maintenance scan was cancelled");
}

TEST_F(MaintenanceTasksTest, RunsAreVerifiedOnTheMachineAfterTheRecipe) {
  std::vector<std::string> elevated_tasks;
  const ElevatedMaintenanceRunner helper =
      [&](std::string_view task, const MaintenanceProgressSink&,
          const MaintenanceCancellation&) -> std::expected<SystemMaintenanceHelperOutcome, error::PlatformError> {
    elevated_tasks.emplace_back(task);
    return SystemMaintenanceHelperOutcome{{}, true};
  };
  const auto none = [] { return false; };
  const auto integrity =
      run_windows_maintenance_task(machine_->api(), "windows.maintenance.system-integrity", none, "p", {}, helper);
  ASSERT_TRUE(integrity);
  EXPECT_TRUE(integrity->requires_restart);
  const auto time =
      run_windows_maintenance_task(machine_->api(), "windows.maintenance.time-sync", none, "p", {}, helper);
  ASSERT_TRUE(time);
  EXPECT_FALSE(time->requires_restart) << "only the integrity repair passes the restart on";
  machine_->extensions().services().set_running("Spooler", false);
  const auto print =
      run_windows_maintenance_task(machine_->api(), "windows.maintenance.print-queue", none, "p", {}, helper);
  ASSERT_TRUE(print);
  EXPECT_FALSE(print->verified);
  const auto disk =
      run_windows_maintenance_task(machine_->api(), "windows.maintenance.system-disk", none, "p", {}, helper);
  ASSERT_TRUE(disk);
  EXPECT_FALSE(disk->changed);
  std::vector<SystemMaintenancePhase> phases;
  const auto explorer = run_windows_maintenance_task(
      machine_->api(), "windows.maintenance.explorer-cache", none, "p",
      [&](const SystemMaintenanceProgress& p) { phases.push_back(p.phase); }, helper);
  ASSERT_TRUE(explorer) << explorer.error().diagnostic;
  EXPECT_TRUE(explorer->verified);
  EXPECT_EQ(phases, (std::vector{SystemMaintenancePhase::refreshing_shell_caches, SystemMaintenancePhase::verifying}));
  EXPECT_EQ(elevated_tasks.size(), 4U) << "the Explorer task runs in the process";
}

}  // namespace
}  // namespace quillmere::platform::windows::system_maintenance
