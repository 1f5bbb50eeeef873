#include "platform/windows/system_maintenance/maintenance_helper.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/windows/api/standin/standin_test_machine.h"

namespace quillmere::platform::windows::system_maintenance {
namespace {

using Phase = SystemMaintenancePhase;
using namespace std::chrono_literals;

// The helper served on a thread of this process: the connection then comes from this
// process, which is the "launched" one, and a pipe closes when the helper ends.
class ThreadHelper {
 public:
  ~ThreadHelper() {
    drop_system_maintenance_helper_session();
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
                results_.push_back(serve_system_maintenance_helper({launch.port, launch.token}, {.time_limit = 20s}));
                ::close(write_end);
              });
              return elevation::ElevatedHelperProcess{static_cast<std::uint32_t>(::getpid()),
                                                      host::UniqueDescriptor(ends[0])};
            },
            10s, 30s};
  }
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

  ASSERT_TRUE(machine_->install_tool_script("C:\\Windows\\System32\\ipconfig.exe", "#!/bin/sh\nsleep 60\n"));
  const auto stop_at = std::chrono::steady_clock::now() + 1500ms;
  const auto started = std::chrono::steady_clock::now();
  const auto cancelled = open_system_maintenance_helper_session(
      "windows.maintenance.dns-cache", {}, [&] { return std::chrono::steady_clock::now() > stop_at; },
      helper_.services());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, error::PlatformErrorCode::UserCancelled);
  EXPECT_EQ(cancelled.error().mutation_state, error::MutationState::MayHaveChanged);
  EXPECT_EQ(helper_.launches_, 1);
  // The helper saw the connection close, stopped the recipe and ended.
  for (auto& thread : helper_.threads_) thread.join();
  helper_.threads_.clear();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  const auto after =
      open_system_maintenance_helper_session("windows.maintenance.time-sync", {}, {}, helper_.services());
  ASSERT_TRUE(after) << after.error().diagnostic;
  EXPECT_EQ(helper_.launches_, 2) << "a new helper replaced the closed session";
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
