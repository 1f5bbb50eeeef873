#include "platform/elevation/disk_cleanup_helper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/host/clock_for_tests.h"
#include "platform/linux/elevation/patient_answer_test_support.h"
#include "platform/linux/processes/proc_processes.h"
#include "platform/linux/processes/proc_text.h"
#include "test_support/fake_clock.h"
#include "test_support/log_capture.h"
#include "test_support/waiting.h"

extern char** environ;

namespace quillmere::platform::elevation {
namespace {

using ::testing::HasSubstr;

const std::string kHelperTestToken(64, 'a');

TEST(DiskCleanupHelperArguments, TheCommandLineAndTheTokenAreCheckedInOrder) {
  const auto args = [](std::string action, std::string port, std::string parent) {
    return std::vector<std::string>{"/usr/bin/quillmere", std::string(kDiskCleanupHelperSwitch), action, port, parent};
  };
  const auto parsed = parse_disk_cleanup_helper_arguments(args("execute", "+9001", "42"), kHelperTestToken);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, (DiskCleanupHelperArguments{DiskCleanupHelperAction::execute, 9001, kHelperTestToken, 42}));

  struct Case {
    std::vector<std::string> arguments;
    std::string token;
    std::string_view error;
  };
  auto six = args("estimate", "9001", "42");
  six.push_back(kHelperTestToken);
  const std::vector<Case> cases{
      {six, kHelperTestToken, "disk cleanup helper argument count is invalid"},
      {args("Execute", "9001", "42"), kHelperTestToken, "disk cleanup helper action is invalid"},
      {args("estimate", "0", "42"), kHelperTestToken, "disk cleanup helper response port is invalid"},
      {args("estimate", "65536", "42"), kHelperTestToken, "disk cleanup helper response port is invalid"},
      {args("estimate", "-1", "42"), kHelperTestToken, "disk cleanup helper response port is invalid"},
      {args("estimate", "9001", "42"), std::string(63, 'a'), "disk cleanup helper response token is invalid"},
      {args("estimate", "9001", "42"), std::string(63, 'a') + "g", "disk cleanup helper response token is invalid"},
      {args("estimate", "9001", "0"), kHelperTestToken, "disk cleanup helper parent process identifier is invalid"},
      {args("estimate", "9001", "+"), kHelperTestToken, "disk cleanup helper parent process identifier is invalid"},
  };
  for (const auto& c : cases) {
    const auto refused = parse_disk_cleanup_helper_arguments(c.arguments, c.token);
    ASSERT_FALSE(refused.has_value()) << c.error;
    EXPECT_EQ(refused.error().diagnostic, c.error);
    EXPECT_EQ(refused.error().code, error::PlatformErrorCode::InvalidData);
  }
  EXPECT_THAT(disk_cleanup_event_name(kHelperTestToken), ::testing::Not(HasSubstr(kHelperTestToken.substr(0, 16))));
}

// Sends raw bytes to the run's channel, as any local process could.
void send_disk_cleanup_test_bytes(std::uint16_t port, const std::string& bytes) {
  const int socket_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    (void)::send(socket_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  ::close(socket_fd);
}

// The helper's wait for the application's end of the connection, on a clock that stands still: it
// ends once the application has taken the connection.
std::expected<void, error::PlatformError> send_disk_cleanup_test_response(std::uint16_t port, std::uint32_t parent_pid,
                                                                          const DiskCleanupHelperResponse& response) {
  return send_disk_cleanup_helper_response(port, parent_pid, response, host::testing::ClockForTests().steady());
}

// The launched "helper" is this process; its end is a pipe the test closes. Its clock stands still
// unless a test gives the helper its own, and a run that has no outcome within the test's patience
// fails the test.
struct DiskCleanupTestHelper {
  DiskCleanupTestHelper() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0); }
  ~DiskCleanupTestHelper() {
    if (worker.joinable()) worker.join();
    if (ends[1] >= 0) ::close(ends[1]);
  }
  void end() {
    ::close(ends[1]);
    ends[1] = -1;
  }
  DiskCleanupHelperRunServices services(std::function<void(const DiskCleanupLaunch&)> body) {
    DiskCleanupHelperRunServices run;
    run.process_wait = std::chrono::milliseconds(5);
    run.launch = [this, body](LaunchRequest request) -> std::expected<ElevatedHelperProcess, ElevatedLaunchError> {
      const auto launch = std::get<DiskCleanupLaunch>(request);
      worker = std::thread([body, launch] { body(launch); });
      return ElevatedHelperProcess{static_cast<std::uint32_t>(::getpid()), host::UniqueDescriptor(ends[0]),
                                   helper_clock};
    };
    return run;
  }
  std::expected<DiskCleanupHelperPayload, error::PlatformError> run(DiskCleanupHelperAction action,
                                                                    const std::function<bool()>& cancellation,
                                                                    const DiskCleanupHelperRunServices& services) {
    return patience_fixtures::answer_within_patience(clock, "the helper run's outcome", [&] {
      return run_elevated_disk_cleanup_helper(action, cancellation, services);
    });
  }
  int ends[2] = {-1, -1};
  std::thread worker;
  host::testing::ClockForTests clock;
  host::MonotonicClock helper_clock = clock.steady();
};

DiskCleanupHelperResponse disk_cleanup_test_response(const std::string& token, DiskCleanupHelperPayload payload) {
  return {std::string(kDiskCleanupProtocol), token, std::move(payload)};
}

TEST(DiskCleanupHelperClient, JunkConnectionsQueuedFirstAreDroppedAndTheHelpersAnswerWins) {
  DiskCleanupTestHelper helper;
  test_support::LogCapture log;
  const auto run = helper.services([](const DiskCleanupLaunch& launch) {
    send_disk_cleanup_test_bytes(launch.port, "{not json");
    send_disk_cleanup_test_bytes(launch.port, std::string(kDiskCleanupMessageLimit + 1, ' '));
    (void)send_disk_cleanup_test_response(launch.port, launch.parent_pid,
                                          disk_cleanup_test_response(std::string(64, 'b'), DiskCleanupEstimate{}));
    (void)send_disk_cleanup_test_response(
        launch.port, launch.parent_pid,
        disk_cleanup_test_response(launch.token, DiskCleanupEstimate{DiskCleanupAvailability::ready, 500, 1, 7}));
  });
  const auto payload = helper.run(DiskCleanupHelperAction::estimate, {}, run);
  ASSERT_TRUE(payload.has_value()) << payload.error().diagnostic;
  EXPECT_EQ(std::get<DiskCleanupEstimate>(*payload), (DiskCleanupEstimate{DiskCleanupAvailability::ready, 500, 1, 7}));
  EXPECT_THAT(log.events("windows_disk_cleanup_elevation_finished"),
              ::testing::ElementsAre(HasSubstr("response_ok=true cancellation_signalled=false helper_exit_code=-1 "
                                               "rejected_connection_count=3")));
}

TEST(DiskCleanupHelperClient, AHelperThatEndsWithoutAnAnswerFailsTheRunAndAnExecutionMayHaveChanged) {
  DiskCleanupTestHelper helper;
  helper.end();
  const auto run = helper.services([](const DiskCleanupLaunch&) {});
  const auto payload = helper.run(DiskCleanupHelperAction::execute, {}, run);
  ASSERT_FALSE(payload.has_value());
  EXPECT_EQ(payload.error().diagnostic, "disk cleanup helper exited without a response");
  EXPECT_EQ(payload.error().mutation_state, error::MutationState::MayHaveChanged);
}

TEST(DiskCleanupHelperClient, AnEstimateUnansweredAfterNineHundredSecondsTimesOut) {
  DiskCleanupTestHelper helper;
  std::atomic<bool> cancelled_seen{false};
  std::atomic<bool> opened{false};
  const auto run = helper.services([&](const DiskCleanupLaunch& launch) {
    auto cancellation = open_disk_cleanup_helper_cancellation(launch.token, launch.parent_pid);
    ASSERT_TRUE(cancellation.has_value());
    opened = true;
    ASSERT_TRUE(test_support::wait_until([&] { return (*cancellation)->requested(); }, test_support::patience(),
                                         std::chrono::milliseconds(1)));
    cancelled_seen = true;
  });
  // The clock moves once the helper has opened its event: on a busy machine the helper can start
  // after the run's first looks at the clock, and a run already timed out has removed the event.
  auto moved = std::make_shared<std::chrono::steady_clock::duration>();
  helper.helper_clock = [standing = helper.clock.steady(), moved, &opened] {
    if (opened) *moved += std::chrono::seconds(100);
    return standing() + *moved;
  };
  test_support::LogCapture log;
  const auto payload = helper.run(
      DiskCleanupHelperAction::estimate, [] { return false; }, run);
  ASSERT_FALSE(payload.has_value());
  EXPECT_EQ(payload.error().diagnostic, "disk cleanup helper response timed out");
  EXPECT_EQ(payload.error().mutation_state, error::MutationState::NotAttempted);
  helper.worker.join();
  EXPECT_TRUE(cancelled_seen) << "the helper saw the event set";
  EXPECT_THAT(log.events("windows_disk_cleanup_elevation_finished"),
              ::testing::ElementsAre(HasSubstr("response_ok=false cancellation_signalled=false")));
}

TEST(DiskCleanupHelperClient, ACancelledExecutionSetsTheEventOnceAndReturnsTheHelpersAnswer) {
  DiskCleanupTestHelper helper;
  const auto run = helper.services([](const DiskCleanupLaunch& launch) {
    auto cancellation = open_disk_cleanup_helper_cancellation(launch.token, launch.parent_pid);
    ASSERT_TRUE(cancellation.has_value());
    ASSERT_TRUE(test_support::wait_until([&] { return (*cancellation)->requested(); }, test_support::patience(),
                                         std::chrono::milliseconds(1)));
    (void)send_disk_cleanup_test_response(
        launch.port, launch.parent_pid,
        disk_cleanup_test_response(launch.token, DiskCleanupExecution{DiskCleanupExecutionStatus::cancelled}));
  });
  int asked = 0;
  test_support::LogCapture log;
  const auto payload = helper.run(
      DiskCleanupHelperAction::execute, [&] { return ++asked >= 1; }, run);
  ASSERT_TRUE(payload.has_value()) << payload.error().diagnostic;
  EXPECT_EQ(std::get<DiskCleanupExecution>(*payload).status, DiskCleanupExecutionStatus::cancelled);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(log.events("windows_disk_cleanup_elevation_cancellation_requested").size(), 1U);
}

// Whoever listens on the port when the helper connects is not necessarily the application: the
// response (and its token) goes only over a connection the application itself holds.
TEST(DiskCleanupHelperResponse, IsSentOnlyWhenTheApplicationHoldsTheOtherEnd) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto port = ntohs(address.sin_port);
  // This process listens and reads; the "application" the helper was given is another process.
  pid_t application = -1;
  std::vector<std::string> argv_text{"sleep", "60"};
  std::vector<char*> argv{argv_text[0].data(), argv_text[1].data(), nullptr};
  ASSERT_EQ(::posix_spawnp(&application, "sleep", nullptr, nullptr, argv.data(), environ), 0);
  const auto response = disk_cleanup_test_response(kHelperTestToken, DiskCleanupEstimate{});
  for (const auto& [pid, delivered] : {std::pair{static_cast<std::uint32_t>(application), false},
                                       std::pair{static_cast<std::uint32_t>(::getpid()), true}}) {
    std::size_t received = 0;
    std::thread reader([&] {
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      char buffer[512];
      for (ssize_t got = 0; connection >= 0 && (got = ::read(connection, buffer, sizeof buffer)) > 0;) {
        received += static_cast<std::size_t>(got);
      }
      ::close(connection);
    });
    // The wait for the application's end is read on the helper's clock. This process holds it once
    // its reader has accepted, for which a clock that stands still waits; another process never
    // comes to hold it, so there the clock moves a second at each try and the wait runs out after
    // five tries instead of five seconds.
    host::testing::ClockForTests standing;
    const test_support::FakeSteadyClock stepping;
    const auto sent = patience_fixtures::answer_within_patience(standing, "the helper's send", [&] {
      return send_disk_cleanup_helper_response(
          port, pid, response, delivered ? standing.steady() : stepping.stepping_function(std::chrono::seconds(1)));
    });
    reader.join();
    EXPECT_EQ(sent.has_value(), delivered) << pid;
    EXPECT_EQ(received > 0, delivered) << pid;
    if (!sent) {
      EXPECT_THAT(sent.error().diagnostic, HasSubstr("verify disk cleanup helper response channel"));
    }
  }
  ::kill(application, SIGKILL);
  ::waitpid(application, nullptr, 0);
  ::close(listener);
}

// The id the helper is given may by now belong to a process that is not the
// application: only the helper's live ancestors are accepted as its parent.
TEST(DiskCleanupHelperCancellation, TheParentMustBeALiveAncestor) {
  const std::string event_name = "/" + disk_cleanup_event_name(kHelperTestToken);
  const int event = ::shm_open(event_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(event, 0);
  const auto parent = static_cast<std::uint32_t>(::getppid());
  const auto stat_text = linux::processes::read_small_file("/proc/" + std::to_string(parent) + "/stat");
  const auto stat = stat_text ? linux::processes::parse_proc_stat(*stat_text) : std::nullopt;
  ASSERT_TRUE(stat.has_value());
  // A live process started after this one: an id reused by a stranger.
  pid_t stranger = -1;
  std::vector<std::string> argv_text{"sleep", "60"};
  std::vector<char*> argv{argv_text[0].data(), argv_text[1].data(), nullptr};
  ASSERT_EQ(::posix_spawnp(&stranger, "sleep", nullptr, nullptr, argv.data(), environ), 0);

  struct Case {
    std::uint32_t pid;
    bool accepted;
  };
  std::vector<Case> cases{
      {static_cast<std::uint32_t>(::getpid()), true}, {parent, true}, {static_cast<std::uint32_t>(stranger), false}};
  if (stat->parent_pid != 0) cases.push_back({stat->parent_pid, true});
  for (const auto& c : cases) {
    const auto opened = open_disk_cleanup_helper_cancellation(kHelperTestToken, c.pid);
    EXPECT_EQ(opened.has_value(), c.accepted) << c.pid;
    if (opened) {
      EXPECT_FALSE((*opened)->requested()) << c.pid;
    } else {
      EXPECT_EQ(opened.error().diagnostic, "open disk cleanup helper parent process failed");
    }
  }
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
  ::close(event);
  ::shm_unlink(event_name.c_str());
}

}  // namespace
}  // namespace quillmere::platform::elevation
