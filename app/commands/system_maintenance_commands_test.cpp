#include "app/commands/system_maintenance_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/commands/command_test_support.h"
#include "core/maintenance/maintenance_service.h"
#include "core/operations/area_services_for_tests.h"
#include "platform/elevation/session_client.h"
#include "platform/host/clock_for_tests.h"
#include "platform/host/descriptor.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

extern char** environ;

namespace quillmere::app::commands {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace elevation = platform::elevation;
namespace maintenance = core::maintenance;

// Starts the built program as the maintenance helper, the token on its standard input, as the
// broker does. (The broker itself serves only callers running the program it belongs to.)
std::expected<platform::elevation::ElevatedHelperProcess, platform::elevation::ElevatedLaunchError> start_helper(
    const platform::elevation::LaunchRequest& request, std::vector<pid_t>& started) {
  const auto launch = std::get<platform::elevation::MaintenanceLaunch>(request);
  std::vector<std::string> argv_text{QUILLMERE_EXECUTABLE, "--quillmere-system-maintenance-helper-v4",
                                     std::to_string(launch.port)};
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) return std::unexpected(platform::elevation::ElevatedLaunchError{});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv_text[0].c_str(), &actions, nullptr, argv.data(), ::environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  const std::string line = launch.token + "\n";
  (void)::write(input[1], line.data(), line.size());
  ::close(input[1]);
  if (spawned != 0) return std::unexpected(platform::elevation::ElevatedLaunchError{});
  started.push_back(pid);
  platform::host::UniqueDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return platform::elevation::ElevatedHelperProcess{static_cast<std::uint32_t>(pid), std::move(process),
                                                    platform::host::testing::ClockForTests().steady()};
}

constexpr std::string_view kPrompt = "Quillmere needs administrator permission to run this maintenance task";

// Elevated tasks go to the real helper program (the tests run as root, so its elevation check passes).
class SystemMaintenanceCommands : public ::testing::Test {
 protected:
  SystemMaintenanceCommands() {
    machine_->map_tool("C:\\Windows\\System32\\sc.exe", QUILLMERE_STANDIN_WINDOWS_TOOL);
    machine_->map_tool("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                       QUILLMERE_STANDIN_WINDOWS_TOOL);
    platform::windows::system_maintenance::MaintenanceHelperClientServices helper;
    helper.launch = [this](elevation::LaunchRequest request) { return start_helper(request, helpers_); };
    helper.connection_limit = test_support::patience();
    helper_session_ = helper.session;
    service_ = std::make_unique<maintenance::SystemMaintenanceService>(
        area_.area(), maintenance::windows_maintenance_inspector(machine_->api()),
        maintenance::windows_maintenance_runner(machine_->api(), helper));
    register_system_maintenance_commands(harness_.registry(), {service_.get()});
  }
  ~SystemMaintenanceCommands() override {
    service_->executions().wait_for_workers();
    helper_session_->drop();
    // The helper ends when its connection closes.
    for (const pid_t pid : helpers_) {
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }

  json wait_finished(const std::string& execution_id) {
    json finished;
    EXPECT_TRUE(test_support::wait_until(
        [&] {
          const auto runtime = harness_.call("get_system_maintenance_runtime");
          for (const auto& job : runtime.value["executions"]) {
            if (job["executionId"] == execution_id && job["status"] == "finished") finished = job;
          }
          return !finished.is_null();
        },
        test_support::patience(), 100ms)) << "the maintenance run never finished";
    return finished;
  }

  test_support::TempFolder folder_;
  platform::windows::api::standin::StandinTestMachine machine_{"maintenance_machine.json"};
  core::operations::testing::AreaServicesForTests area_{folder_.path()};
  std::vector<pid_t> helpers_;
  std::unique_ptr<maintenance::SystemMaintenanceService> service_;
  std::shared_ptr<platform::windows::system_maintenance::MaintenanceHelperSession> helper_session_;
  testing::CommandHarness harness_;
};

TEST_F(SystemMaintenanceCommands, TwoTasksRunThroughTheRealHelperProcess) {
  test_support::LogCapture log;
  const auto before = harness_.call_text("get_system_maintenance_runtime", "{}");
  ASSERT_TRUE(before.ok);
  EXPECT_EQ(before.text, R"({"catalog":null,"executions":[]})");
  const auto refused = harness_.call("execute_system_maintenance", {{"request",
                                                                     {{"scanId", "system-maintenance-1-1"},
                                                                      {"taskId", "windows.maintenance.dns-cache"},
                                                                      {"authorizationPrompt", kPrompt}}}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "invalidInput");

  const auto scanned = harness_.call("scan_system_maintenance");
  ASSERT_TRUE(scanned.ok) << scanned.text;
  EXPECT_EQ(scanned.value["summary"]["itemCount"], 11);
  EXPECT_EQ(scanned.value["summary"]["availableCount"], 11);
  const std::string scan_id = scanned.value["scanId"];

  const auto dns = harness_.call(
      "execute_system_maintenance",
      {{"request",
        {{"scanId", scan_id}, {"taskId", "windows.maintenance.dns-cache"}, {"authorizationPrompt", kPrompt}}}});
  ASSERT_TRUE(dns.ok) << dns.text;
  EXPECT_EQ(dns.value["status"], "running");
  EXPECT_EQ(dns.value["revision"], 2);
  const auto again = harness_.call(
      "execute_system_maintenance",
      {{"request",
        {{"scanId", scan_id}, {"taskId", "windows.maintenance.dns-cache"}, {"authorizationPrompt", kPrompt}}}});
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.value["code"], "operationBusy");
  const auto time = harness_.call(
      "execute_system_maintenance",
      {{"request",
        {{"scanId", scan_id}, {"taskId", "windows.maintenance.time-sync"}, {"authorizationPrompt", kPrompt}}}});
  ASSERT_TRUE(time.ok) << time.text;
  EXPECT_EQ(time.value["status"], "queued") << "two elevated tasks never run at once";
  const auto unknown =
      harness_.call("cancel_system_maintenance_execution", {{"executionId", "system-maintenance-0-0"}});
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value["code"], "invalidInput");

  const json dns_end = wait_finished(dns.value["executionId"]);
  const json time_end = wait_finished(time.value["executionId"]);
  ASSERT_FALSE(dns_end.is_null());
  ASSERT_FALSE(time_end.is_null());
  EXPECT_EQ(dns_end["result"], json::parse(R"({"taskId":"windows.maintenance.dns-cache","status":"completed",)"
                                           R"("mutationState":"changed","verified":true,"requiresRestart":false,)"
                                           R"("failureReason":null})"));
  EXPECT_EQ(time_end["result"]["status"], "completed");
  EXPECT_EQ(time_end["progress"], nullptr);

  // One helper served both tasks, and their steps were reported from the recipe.
  EXPECT_EQ(log.events("windows_system_maintenance_helper_session_started").size(), 1U);
  EXPECT_EQ(log.events("windows_system_maintenance_helper_session_reused").size(), 1U);
  const auto steps = log.events("windows_maintenance_step_result");
  ASSERT_EQ(steps.size(), 4U);
  EXPECT_NE(steps[0].find("component=Ipconfig action=Run stage=Execute result=Succeeded"), std::string::npos)
      << steps[0];
  EXPECT_NE(steps[1].find("component=W32Time action=Start stage=Execute result=Succeeded status_before=Some(Stopped) "
                          "status_after=Some(Running)"),
            std::string::npos)
      << steps[1];
  EXPECT_NE(steps[3].find("stage=Verify"), std::string::npos) << steps[3];
  EXPECT_FALSE(log.events("system_maintenance_task_progress").empty());
  EXPECT_EQ(log.events("system_maintenance_execution_session_finished").size(), 1U);
}

// A started elevated recipe may stand between stopping a service and starting it again: it is
// neither offered for cancelling nor stopped when asked.
TEST_F(SystemMaintenanceCommands, AStartedElevatedTaskIsNeverCancelled) {
  test_support::LogCapture log;
  // The cache flush waits until the test lets it go, so the job is certainly running.
  const auto gate = folder_.path() / "flush-gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  ASSERT_TRUE(machine_->install_tool_script(
      "C:\\Windows\\System32\\ipconfig.exe",
      "#!/bin/sh\nread line < '" + gate.string() + "'\necho 'Successfully flushed the DNS Resolver Cache.'\n"));
  const auto scanned = harness_.call("scan_system_maintenance");
  ASSERT_TRUE(scanned.ok) << scanned.text;
  const auto dns = harness_.call("execute_system_maintenance",
                                 {{"request",
                                   {{"scanId", scanned.value["scanId"]},
                                    {"taskId", "windows.maintenance.dns-cache"},
                                    {"authorizationPrompt", kPrompt}}}});
  ASSERT_TRUE(dns.ok) << dns.text;
  EXPECT_EQ(dns.value["status"], "running");
  EXPECT_EQ(dns.value["cancelable"], false);

  const auto refused = harness_.call("cancel_system_maintenance_execution", {{"executionId", dns.value["executionId"]}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "invalidInput");
  EXPECT_EQ(log.events("command_failed"),
            std::vector<std::string>{"command_failed operation=cancel_system_maintenance_execution code=InvalidInput "
                                     "error=the running maintenance task cannot be cancelled safely"});
  const auto runtime = harness_.call("get_system_maintenance_runtime");
  ASSERT_EQ(runtime.value["executions"].size(), 1U);
  EXPECT_EQ(runtime.value["executions"][0]["status"], "running");
  EXPECT_EQ(runtime.value["executions"][0]["cancelable"], false);
  EXPECT_TRUE(log.events("system_maintenance_job_cancel_requested").empty());

  // Let go, the recipe runs to its end as if nobody had asked.
  platform::host::UniqueDescriptor writer;
  ASSERT_TRUE(test_support::wait_until(
      [&] {
        writer = platform::host::UniqueDescriptor(::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return static_cast<bool>(writer);
      },
      test_support::patience(), 20ms));
  ASSERT_EQ(::write(writer.get(), "go\n", 3), 3);
  writer.reset();
  const json end = wait_finished(dns.value["executionId"]);
  EXPECT_EQ(end["result"]["status"], "completed") << end.dump();
  EXPECT_EQ(end["result"]["failureReason"], nullptr);
}

}  // namespace
}  // namespace quillmere::app::commands
