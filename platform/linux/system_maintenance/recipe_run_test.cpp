#include "platform/windows/system_maintenance/recipe_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/windows/api/standin/standin_extensions.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "platform/windows/system_maintenance/recipe_script.h"
#include "platform/host/clock_for_tests.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::platform::windows::system_maintenance {
namespace {

using elevation::MaintenanceStepResult;
using elevation::PrivilegedProcessFailureStage;
using Phase = SystemMaintenancePhase;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class MaintenanceMachine {
 public:
  MaintenanceMachine() {
    machine_->map_tool("C:\\Windows\\System32\\sc.exe", QUILLMERE_STANDIN_WINDOWS_TOOL);
    machine_->map_tool("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                       QUILLMERE_STANDIN_WINDOWS_TOOL);
  }
  api::standin::StandinTestMachine machine_{"maintenance_machine.json"};
};

class RecipeRunTest : public ::testing::Test {
 protected:
  std::vector<SystemMaintenanceProgress> progress_;
  MaintenanceProgressSink sink() {
    return [this](const SystemMaintenanceProgress& p) { progress_.push_back(p); };
  }
  api::WindowsApi api() { return machine_.machine_->api(); }
  MaintenanceMachine machine_;
  host::testing::ClockForTests clock_;
};

TEST_F(RecipeRunTest, ARecipeReportsItsStepsAndPhasesThroughTheChannel) {
  const auto ran = run_maintenance_recipe_elevated("windows.maintenance.system-integrity", sink(), {.clock = clock_.clock(), .windows = api()});
  ASSERT_TRUE(ran) << ran.error().error.diagnostic;
  EXPECT_TRUE(ran->requires_restart) << "sfc ended with 3010";
  const auto& d = ran->diagnostics;
  EXPECT_TRUE(d.progress_channel_enabled);
  EXPECT_TRUE(d.progress_channel_authenticated);
  EXPECT_FALSE(d.progress_channel_failed);
  EXPECT_EQ(d.progress_rejected_connection_count, 0U);
  EXPECT_EQ(d.exit_code, 3010U);
  ASSERT_EQ(d.steps.size(), 2U);
  EXPECT_EQ(d.steps[0].component, elevation::MaintenanceStepComponent::dism);
  EXPECT_EQ(d.steps[0].result, MaintenanceStepResult::succeeded);
  EXPECT_EQ(d.steps[0].exit_code, 0);
  EXPECT_GT(d.steps[0].output_bytes, 0U);
  EXPECT_EQ(d.steps[0].output_detail, std::nullopt);
  EXPECT_EQ(d.steps[1].exit_code, 3010);
  const std::vector<SystemMaintenanceProgress> expected{
      {Phase::repairing_component_image, std::nullopt, std::nullopt, std::nullopt},
      {Phase::repairing_component_image, 1, 2, std::nullopt},
      {Phase::repairing_component_image, 1, 2, 10},
      {Phase::repairing_component_image, 1, 2, 55},
      {Phase::checking_system_files, 2, 2, std::nullopt},
      {Phase::checking_system_files, 2, 2, 100},
  };
  EXPECT_EQ(progress_, expected);
}

TEST_F(RecipeRunTest, ServiceStepsChangeTheMachineAndAVerifyStepAnnouncesVerifying) {
  const auto ran = run_maintenance_recipe_elevated("windows.maintenance.time-sync", sink(), {.clock = clock_.clock(), .windows = api()});
  ASSERT_TRUE(ran) << ran.error().error.diagnostic;
  EXPECT_FALSE(ran->requires_restart);
  const auto& steps = ran->diagnostics.steps;
  ASSERT_EQ(steps.size(), 3U);
  EXPECT_EQ(steps[0].action, elevation::MaintenanceStepAction::start);
  EXPECT_EQ(steps[0].before, elevation::MaintenanceServiceStatus::stopped);
  EXPECT_EQ(steps[0].after, elevation::MaintenanceServiceStatus::running);
  EXPECT_EQ(steps[0].startup, elevation::MaintenanceServiceStartType::manual);
  EXPECT_EQ(steps[2].stage, elevation::MaintenanceStepStage::verify);
  EXPECT_EQ(progress_.back(), (SystemMaintenanceProgress{Phase::verifying, std::nullopt, std::nullopt, std::nullopt}));
  const auto running = machine_.machine_->extensions().services().running_services();
  EXPECT_NE(std::find(running.begin(), running.end(), "W32Time"), running.end());
}

TEST_F(RecipeRunTest, AFailedStepNamesTheFailureAndAMissingToolIsUnsupported) {
  ASSERT_TRUE(machine_.machine_->install_tool_script(
      "C:\\Windows\\System32\\ipconfig.exe",
      "#!/bin/sh\necho 'The requested operation requires elevation.'\nexit 1\n"));
  const auto failed = run_maintenance_recipe_elevated("windows.maintenance.dns-cache", sink(), {.clock = clock_.clock(), .windows = api()});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().stage, PrivilegedProcessFailureStage::process_exit);
  EXPECT_EQ(failed.error().error.mutation_state, error::MutationState::MayHaveChanged);
  EXPECT_EQ(failed.error().error.diagnostic,
            "maintenance step failed: component=Ipconfig action=Run stage=Execute native_error=None exit_code=Some(1) "
            "hresult=None root_hresult=None output_detail=Some(\"The requested operation requires elevation.\\n\")");
  ASSERT_TRUE(failed.error().diagnostics);
  EXPECT_EQ(failed.error().diagnostics->exit_code, 1U);
  EXPECT_FALSE(failed.error().diagnostics->progress_channel_failed);
  EXPECT_EQ(failed.error().diagnostics->steps.size(), 1U);

  std::filesystem::remove(*machine_.machine_->to_host("C:\\Windows\\System32\\wsreset.exe"));
  const auto missing = run_maintenance_recipe_elevated("windows.maintenance.store-cache", sink(), {.clock = clock_.clock(), .windows = api()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error.code, error::PlatformErrorCode::Unsupported);
  EXPECT_EQ(missing.error().error.failure_reason, error::PlatformFailureReason::ToolUnavailable);
  EXPECT_EQ(missing.error().native_error_code, 2);
}

TEST_F(RecipeRunTest, AHungToolIsStoppedAtTheTimeLimitAndCancellationStopsTheRun) {
  // The tool notes that it runs (its step was announced before it), then never ends; the time
  // limit runs on the test's clock, moved past it only then.
  const test_support::TempFolder folder;
  const auto running = folder.path() / "running";
  ASSERT_TRUE(machine_.machine_->install_tool_script("C:\\Windows\\System32\\ipconfig.exe",
                                                     "#!/bin/sh\n: > '" + running.string() + "'\nexec sleep 100000\n"));
  std::atomic<bool> tool_started = false;
  std::thread mover([&] {
    tool_started = test_support::wait_until([&] { return std::filesystem::exists(running); });
    clock_.advance(1h);
  });
  const auto hung = run_maintenance_recipe_elevated("windows.maintenance.dns-cache", sink(),
                                                    {.time_limit = 6s, .clock = clock_.clock(), .windows = api()});
  mover.join();
  EXPECT_TRUE(tool_started);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().stage, PrivilegedProcessFailureStage::wait);
  EXPECT_EQ(hung.error().error.failure_reason, error::PlatformFailureReason::TimedOut);
  EXPECT_EQ(hung.error().error.mutation_state, error::MutationState::MayHaveChanged);
  ASSERT_TRUE(hung.error().diagnostics);
  EXPECT_EQ(hung.error().diagnostics->steps.size(), 1U) << "the step that hung was announced";

  // Cancelled once the tool runs; a cancel that did not stop it would hold the test until the
  // run's limit.
  std::filesystem::remove(running);
  const auto cancelled = run_maintenance_recipe_elevated(
      "windows.maintenance.dns-cache", sink(),
      {.clock = clock_.clock(), .cancelled = [&] { return std::filesystem::exists(running); }, .windows = api()});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().error.code, error::PlatformErrorCode::UserCancelled);
}

TEST_F(RecipeRunTest, WithoutPowerShellOrForAnInProcessTaskNothingStarts) {
  const auto in_process = run_maintenance_recipe_elevated(kExplorerCacheTaskId, sink(), {.clock = clock_.clock(), .windows = api()});
  ASSERT_FALSE(in_process);
  EXPECT_EQ(in_process.error().error.diagnostic, "unsupported maintenance recipe");
  std::filesystem::remove(
      *machine_.machine_->to_host("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"));
  const auto no_shell = run_maintenance_recipe_elevated("windows.maintenance.dns-cache", sink(), {.clock = clock_.clock(), .windows = api()});
  ASSERT_FALSE(no_shell);
  EXPECT_EQ(no_shell.error().error.diagnostic, "Windows PowerShell is unavailable");
  EXPECT_EQ(no_shell.error().stage, PrivilegedProcessFailureStage::preparation);
  EXPECT_TRUE(progress_.empty());
}

// --- The channel reader on crafted connections ---------------------------------------

class ProgressChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_.listener = host::UniqueDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(channel_.listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(channel_.listener.get(), 8), 0);
    ASSERT_EQ(::getsockname(channel_.listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    channel_.token = "4f1c0d3a9b8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a";
    channel_.recorder = &recorder_;
    recorder_.channel_set_up();
  }
  host::UniqueDescriptor connect_and_send(std::string_view bytes, bool close_after = false) {
    host::UniqueDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port_);
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    if (close_after) client.reset();
    return client;
  }
  // Reads until `consumed` tells the reader has taken what was sent (the data may arrive in
  // pieces), or until the reader fails. A reader that does neither within the run's patience is a
  // failure of its own, so a check that follows never passes on what was not read.
  std::expected<void, std::string> read(const std::function<bool()>& consumed) {
    std::expected<void, std::string> result;
    const bool settled = test_support::wait_until(
        [&] {
          result = read_maintenance_progress_channel(
              channel_, [this](const SystemMaintenanceProgress& p) { progress_.push_back(p); });
          return !result || consumed();
        },
        test_support::patience(), 10ms);
    if (!settled && result) return std::unexpected(std::string("the reader neither took what was sent nor failed"));
    return result;
  }
  std::function<bool()> rejected(std::size_t connections) {
    return [this, connections] { return recorder_.finish(0).progress_rejected_connection_count == connections; };
  }
  std::string step_line(int index, std::string_view stage = "Execute") {
    return R"({"index":)" + std::to_string(index) + R"(,"component":"Dism","action":"Run","stage":")" +
           std::string(stage) + R"(","result":"Started","outputBytes":0,"stateQueryFailed":false,"elapsedMs":0})" +
           "\r\n";
  }

  MaintenanceProgressChannel channel_;
  elevation::PrivilegedRunRecorder recorder_;
  std::uint16_t port_ = 0;
  std::vector<SystemMaintenanceProgress> progress_;
};

TEST_F(ProgressChannelTest, JunkConnectionsFirstNeverDecideTheRun) {
  auto junk = connect_and_send("{\"index\":1,\"component\":\"Dism\"}\r\n");
  ASSERT_TRUE(read(rejected(1)));
  auto wrong = connect_and_send(std::string(63, 'a') + "b\r\n" + step_line(1));
  ASSERT_TRUE(read(rejected(2)));
  auto cut = connect_and_send(channel_.token.substr(0, 10), true);
  ASSERT_TRUE(read(rejected(3)));
  auto real = connect_and_send(channel_.token + "\r\n" + step_line(1) + "repairingComponentImage|\r\n" +
                               "checkingSystemFiles|250\r\ncheckingSystemFiles|300\r\ncheckingSystemFiles|-5\r\n" +
                               "checkingStartupDisk|5\r\nno bar here\r\n" + step_line(2, "Verify"));
  ASSERT_TRUE(read([this] { return recorder_.finish(0).steps.size() == 2; }));
  const auto record = recorder_.finish(0);
  EXPECT_TRUE(record.progress_channel_authenticated);
  EXPECT_EQ(record.progress_rejected_connection_count, 3U);
  EXPECT_EQ(record.steps.size(), 2U);
  EXPECT_EQ(record.progress_event_count, 4U);
  const std::vector<SystemMaintenanceProgress> expected{
      {Phase::repairing_component_image, 1, 2, std::nullopt},
      {Phase::checking_system_files, 2, 2, 100},
      {Phase::verifying, std::nullopt, std::nullopt, std::nullopt},
  };
  EXPECT_EQ(progress_, expected);
}

TEST_F(ProgressChannelTest, AConnectionFromAnotherProcessIsClosedUnread) {
  channel_.trusted_peer = [](host::NativeDescriptor) { return false; };
  auto stranger = connect_and_send(channel_.token + "\r\n" + step_line(1));
  ASSERT_TRUE(read(rejected(1)));
  const auto record = recorder_.finish(0);
  EXPECT_FALSE(record.progress_channel_authenticated);
  EXPECT_EQ(record.progress_rejected_connection_count, 1U);
  EXPECT_TRUE(record.steps.empty());
}

TEST_F(ProgressChannelTest, BadStepRecordsEndTheChannel) {
  struct Case {
    std::string line;
    std::string error;
  } const cases[] = {
      {step_line(0), "invalid maintenance step index"},
      {step_line(33), "invalid maintenance step index"},
      {step_line(2), "invalid maintenance step index"},
      {R"({"index":1,"phase":"verifying"})"
       "\r\n",
       "invalid maintenance step diagnostic"},
  };
  for (const Case& c : cases) {
    channel_.connection.reset();
    channel_.authenticated = false;
    channel_.buffer.clear();
    recorder_ = {};
    auto client = connect_and_send(channel_.token + "\r\n" + c.line);
    // Read until the reader fails on the step.
    const auto read_result = read([] { return false; });
    ASSERT_FALSE(read_result) << c.line;
    EXPECT_EQ(read_result.error(), c.error) << c.line;
  }
}

}  // namespace
}  // namespace quillmere::platform::windows::system_maintenance
