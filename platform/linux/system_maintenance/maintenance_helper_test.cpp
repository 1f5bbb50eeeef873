#include "platform/windows/system_maintenance/maintenance_helper.h"
#include "platform/windows/system_maintenance/maintenance_process_report.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/elevation/maintenance_helper_request.h"
#include "platform/host/clock_for_tests.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

namespace quillmere::platform::windows::system_maintenance {
namespace {

using Phase = SystemMaintenancePhase;
using namespace std::chrono_literals;

// The helper served on a thread of this process: the connection then comes from this
// process, which is the "launched" one, and a pipe closes when the helper ends.
class ThreadHelper {
 public:
  ~ThreadHelper() {
    session_->drop();
    for (auto& thread : threads_) thread.join();
  }
  MaintenanceHelperClientServices services() {
    return {[this](elevation::LaunchRequest request)
                -> std::expected<elevation::ElevatedHelperProcess, elevation::ElevatedLaunchError> {
              const auto launch = std::get<elevation::MaintenanceLaunch>(request);
              int ends[2];
              if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(elevation::ElevatedLaunchError{});
              ++launches_;
              threads_.emplace_back([launch, write_end = ends[1], this] {
                results_.push_back(serve_system_maintenance_helper({launch.port, launch.token},
                                                                   {.time_limit = test_support::patience(), .clock = clock_.clock(), .windows = windows_}));
                ::close(write_end);
              });
              return elevation::ElevatedHelperProcess{static_cast<std::uint32_t>(::getpid()),
                                                      host::UniqueDescriptor(ends[0]), clock_.steady()};
            },
            test_support::patience(), test_support::patience(), session_};
  }
  std::shared_ptr<MaintenanceHelperSession> session_ = std::make_shared<MaintenanceHelperSession>();
  host::testing::ClockForTests clock_;
  // The test's machine once it is opened.
  api::WindowsApi windows_{clock_.clock()};
  int launches_ = 0;
  std::vector<std::thread> threads_;
  std::vector<std::expected<void, error::PlatformError>> results_;
};

class MaintenanceHelperTest : public ::testing::Test {
 protected:
  MaintenanceHelperTest() {
    machine_->map_tool("C:\\Windows\\System32\\sc.exe", QUILLMERE_STANDIN_WINDOWS_TOOL);
    machine_->map_tool("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                       QUILLMERE_STANDIN_WINDOWS_TOOL);
    helper_.windows_ = machine_->api();
  }
  api::standin::StandinTestMachine machine_{"maintenance_machine.json"};
  ThreadHelper helper_;
};

TEST_F(MaintenanceHelperTest, OneHelperServesTaskAfterTaskWithItsProgress) {
  std::vector<SystemMaintenanceProgress> progress;
  const auto sink = [&](const SystemMaintenanceProgress& p) { progress.push_back(p); };
  const auto first =
      open_system_maintenance_helper_session("windows.maintenance.dns-cache", sink, {}, helper_.services());
  ASSERT_TRUE(first) << first.error().diagnostic;
  ASSERT_EQ(first->diagnostics.steps.size(), 1U);
  EXPECT_TRUE(first->diagnostics.progress_channel_authenticated);
  ASSERT_GE(progress.size(), 2U);
  EXPECT_EQ(progress[0].phase, Phase::waiting_for_authorization);
  EXPECT_EQ(progress[1].phase, Phase::refreshing_network);

  progress.clear();
  const auto second =
      open_system_maintenance_helper_session("windows.maintenance.system-integrity", sink, {}, helper_.services());
  ASSERT_TRUE(second) << second.error().diagnostic;
  EXPECT_TRUE(second->requires_restart);
  EXPECT_EQ(helper_.launches_, 1) << "the second task reused the helper after a ping";
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().phase, Phase::repairing_component_image);
  EXPECT_EQ(progress.back(), (SystemMaintenanceProgress{Phase::checking_system_files, 2, 2, 100}));
}

TEST_F(MaintenanceHelperTest, AFailedTaskKeepsTheHelperAndCancellingStopsTheRecipe) {
  ASSERT_TRUE(machine_->install_tool_script("C:\\Windows\\System32\\ipconfig.exe", "#!/bin/sh\nexit 5\n"));
  const auto failed =
      open_system_maintenance_helper_session("windows.maintenance.dns-cache", {}, {}, helper_.services());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().diagnostic.starts_with("maintenance step failed: component=Ipconfig action=Run"))
      << failed.error().diagnostic;
  EXPECT_EQ(failed.error().mutation_state, error::MutationState::MayHaveChanged);

  // Cancelled once the tool runs, which then never ends on its own.
  const test_support::TempFolder folder;
  const auto running = folder.path() / "running";
  ASSERT_TRUE(machine_->install_tool_script("C:\\Windows\\System32\\ipconfig.exe",
                                            "#!/bin/sh\n: > '" + running.string() + "'\nexec sleep 100000\n"));
  const auto cancelled = open_system_maintenance_helper_session(
      "windows.maintenance.dns-cache", {}, [&] { return std::filesystem::exists(running); }, helper_.services());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, error::PlatformErrorCode::UserCancelled);
  EXPECT_EQ(cancelled.error().mutation_state, error::MutationState::MayHaveChanged);
  EXPECT_EQ(helper_.launches_, 1);
  // The helper saw the connection close, stopped the recipe and ended (a helper that did not would
  // hold the test until the run's limit).
  for (auto& thread : helper_.threads_) thread.join();
  helper_.threads_.clear();
  const auto after =
      open_system_maintenance_helper_session("windows.maintenance.time-sync", {}, {}, helper_.services());
  ASSERT_TRUE(after) << after.error().diagnostic;
  EXPECT_EQ(helper_.launches_, 2) << "a new helper replaced the closed session";
}

// A task that ends abnormally while it holds the session leaves the connection part-way through
// its request: no later task may read the rest as its own answer, nor start a helper beside it.
TEST_F(MaintenanceHelperTest, ASessionLeftPartWayRefusesEveryLaterTask) {
  // The sink fails once the recipe reports its own phase: the helper runs, its answer unread.
  const auto throwing = [](const SystemMaintenanceProgress& p) {
    if (p.phase == Phase::refreshing_network) throw std::runtime_error("progress sink failed");
  };
  EXPECT_THROW((void)open_system_maintenance_helper_session("windows.maintenance.dns-cache", throwing, {},
                                                            helper_.services()),
               std::runtime_error);
  const auto refused =
      open_system_maintenance_helper_session("windows.maintenance.time-sync", {}, {}, helper_.services());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().diagnostic, "system maintenance helper session lock is unavailable");
  EXPECT_EQ(refused.error().code, error::PlatformErrorCode::OperationFailed);
  EXPECT_EQ(refused.error().mutation_state, error::MutationState::NotAttempted);
  EXPECT_EQ(helper_.launches_, 1);
}

TEST(MaintenanceProcessReport, OneLineAfterTheStepsWithEveryKeyInOrder) {
  test_support::LogCapture log;
  elevation::PrivilegedProcessDiagnostics diagnostics;
  diagnostics.wait_status = 0;
  diagnostics.exit_code_read_succeeded = true;
  diagnostics.exit_code = 3010;
  diagnostics.progress_channel_enabled = true;
  diagnostics.progress_channel_authenticated = true;
  diagnostics.progress_channel_error_code = 10054;
  diagnostics.progress_event_count = 4;
  diagnostics.elapsed_ms = 812;
  log_maintenance_privileged_process_finished("0123456789ab", "windows.maintenance.system-integrity", 2, true,
                                              elevation::PrivilegedProcessFailureStage::wait, diagnostics);
  log_maintenance_privileged_process_finished("0123456789ab", "windows.maintenance.dns-cache", 3, false,
                                              elevation::PrivilegedProcessFailureStage::process_exit, {});
  const auto lines = log.events("windows_system_maintenance_privileged_process_finished");
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0],
            "windows_system_maintenance_privileged_process_finished session_id=0123456789ab "
            "task_id=windows.maintenance.system-integrity request_id=2 status=completed failure_stage=None "
            "wait_status=0 wait_error_code=none exit_code_read_succeeded=true exit_code=3010 "
            "progress_channel_enabled=true progress_channel_authenticated=true progress_channel_failed=false "
            "progress_channel_error_code=10054 progress_channel_setup_failed=false "
            "progress_channel_setup_error_code=none progress_rejected_connection_count=0 progress_event_count=4 "
            "diagnostic_step_count=0 native_elapsed_ms=812");
  EXPECT_TRUE(lines[1].find(" status=failed failure_stage=Some(ProcessExit) wait_status=0 ") != std::string::npos)
      << lines[1];
  // The steps are reported first, here as the warning that there were none.
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 4U);
  EXPECT_TRUE(messages[0].starts_with("windows_maintenance_step_diagnostics_missing ")) << messages[0];
}

TEST_F(MaintenanceHelperTest, ATaskReportsItsProcessAndAHelperThatEndsUnheardReportsHowItEnded) {
  test_support::LogCapture log;
  const auto done = open_system_maintenance_helper_session("windows.maintenance.dns-cache", {}, {}, helper_.services());
  ASSERT_TRUE(done) << done.error().diagnostic;
  const auto report = log.events("windows_system_maintenance_privileged_process_finished");
  ASSERT_EQ(report.size(), 1U);
  EXPECT_TRUE(report[0].find(" task_id=windows.maintenance.dns-cache request_id=1 status=completed "
                             "failure_stage=None ") != std::string::npos)
      << report[0];
  EXPECT_TRUE(report[0].find(" diagnostic_step_count=1 ") != std::string::npos) << report[0];

  // A "helper" that is gone before it connects: a process handle that reads as ended at once.
  MaintenanceHelperClientServices gone;
  gone.connection_limit = test_support::patience();
  gone.launch =
      [](elevation::LaunchRequest) -> std::expected<elevation::ElevatedHelperProcess, elevation::ElevatedLaunchError> {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(elevation::ElevatedLaunchError{});
    ::close(ends[1]);
    return elevation::ElevatedHelperProcess{static_cast<std::uint32_t>(::getpid()), host::UniqueDescriptor(ends[0]),
                                            host::testing::ClockForTests().steady()};
  };
  const auto failed = open_system_maintenance_helper_session("windows.maintenance.dns-cache", {}, {}, gone);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().diagnostic, "system maintenance helper exited before authentication");
  const auto start = log.events("windows_system_maintenance_helper_start_failed");
  ASSERT_EQ(start.size(), 1U);
  EXPECT_TRUE(
      start[0].find(" wait_status=0 exit_code_read_succeeded=false exit_code=70 rejected_connection_count=0 ") !=
      std::string::npos)
      << start[0];
}

// The application's end played by the test: a listener the helper connects back to, its `ready`
// read, then one way of ending the conversation.
TEST(MaintenanceHelperServe, EndsCleanlyWhenTheApplicationGoesAndFailsOnARepeatedRequest) {
  const std::string token(64, 'c');  // the helper's
  const host::testing::ClockForTests time;
  const auto protocol = std::string(elevation::kMaintenanceProtocol);
  // A ping padded with blanks to `size` bytes, its newline included.
  const auto ping = [&](int id, std::size_t size = 0, const std::string& sent_token = std::string(64, 'c')) {
    std::string line = R"({"type":"ping","protocol":")" + protocol + R"(","token":")" + sent_token +
                       R"(","requestId":)" + std::to_string(id);
    if (line.size() + 2 < size) line.append(size - line.size() - 2, ' ');
    return line + "}\n";
  };
  struct Case {
    const char* name;
    std::string requests;
    bool reset;  // ends with a reset instead of an orderly close
    std::string error;
    error::PlatformErrorCode code = error::PlatformErrorCode::InvalidData;
  } const cases[] = {
      {"closed", "", false, ""},
      {"reset", "", true, ""},
      {"answered, then reset", ping(1), true, ""},
      {"same id twice", ping(1) + ping(1), false, "system maintenance helper request sequence is invalid"},
      {"a line of the largest size", ping(1, 131072), false, ""},
      {"a line one byte larger", ping(1, 131073), false, "system maintenance helper message is too large"},
      {"another token", ping(1, 0, std::string(64, 'd')), false,
       "system maintenance helper request authentication failed", error::PlatformErrorCode::AccessDenied},
  };
  for (const Case& c : cases) {
    host::UniqueDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::optional<std::expected<void, error::PlatformError>> served;
    std::thread helper([&] { served = serve_system_maintenance_helper({ntohs(address.sin_port), token}, {.clock = time.clock(), .windows = api::WindowsApi(time.clock())}); });
    host::UniqueDescriptor application(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(application) << c.name;
    // Read the helper's `ready` and every answer before ending, so that the end is the only thing left.
    const auto expected_lines = 1 + (c.error.empty() ? std::count(c.requests.begin(), c.requests.end(), '\n') : 0);
    if (!c.requests.empty()) {
      ASSERT_EQ(::send(application.get(), c.requests.data(), c.requests.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.requests.size()));
    }
    std::string received;
    char chunk[4096];
    while (std::count(received.begin(), received.end(), '\n') < expected_lines) {
      const auto got = ::recv(application.get(), chunk, sizeof(chunk), 0);
      ASSERT_GT(got, 0) << c.name;
      received.append(chunk, static_cast<std::size_t>(got));
    }
    EXPECT_TRUE(received.starts_with(R"({"type":"ready")")) << c.name << ": " << received;
    if (c.reset) {
      const linger abort{1, 0};
      ASSERT_EQ(::setsockopt(application.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort)), 0);
    }
    // The helper reads what was sent before it sees the end.
    application.reset();
    helper.join();
    ASSERT_TRUE(served.has_value());
    if (c.error.empty()) {
      EXPECT_TRUE(served->has_value()) << c.name << ": " << served->error().diagnostic;
    } else {
      ASSERT_FALSE(served->has_value()) << c.name;
      EXPECT_EQ(served->error().diagnostic, c.error);
      EXPECT_EQ(served->error().code, c.code) << c.name;
    }
  }
}

TEST(MaintenanceHelperArguments, TheTokenComesOnStandardInputAndThePortOnTheCommandLine) {
  const std::string token(64, 'A');
  struct Case {
    std::vector<std::string> arguments;
    std::string token;
    std::string error;
  } const cases[] = {
      {{"q", std::string(kMaintenanceHelperSwitch), "+8080"}, token, ""},
      {{"q", std::string(kMaintenanceHelperSwitch), "8080", token},
       token,
       "system maintenance helper arguments are invalid"},
      {{"q", std::string(kMaintenanceHelperSwitch), "0"}, token, "system maintenance helper port is invalid"},
      {{"q", std::string(kMaintenanceHelperSwitch), "65536"}, token, "system maintenance helper port is invalid"},
      {{"q", std::string(kMaintenanceHelperSwitch), "80x"}, token, "system maintenance helper port is invalid"},
      {{"q", std::string(kMaintenanceHelperSwitch), "8080"},
       token.substr(1),
       "system maintenance helper token is invalid"},
      {{"q", std::string(kMaintenanceHelperSwitch), "8080"},
       std::string(63, 'a') + "g",
       "system maintenance helper token is invalid"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_system_maintenance_helper_arguments(c.arguments, c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->port, 8080);
      EXPECT_EQ(parsed->token, std::string(64, 'a'));
    } else {
      ASSERT_FALSE(parsed) << c.error;
      EXPECT_EQ(parsed.error().diagnostic, c.error);
    }
  }
}

}  // namespace
}  // namespace quillmere::platform::windows::system_maintenance
