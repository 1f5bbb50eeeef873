// The session client and the broker as real processes on loopback: the test
// host program plays the application's executable (see testdata/).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/elevation/broker.h"
#include "platform/elevation/broker_handshake.h"
#include "platform/elevation/helper_channel.h"
#include "platform/elevation/peer_check.h"
#include "platform/elevation/session_client.h"
#include "platform/host/clock_for_tests.h"
#include "platform/linux/elevation/loopback_test_support.h"
#include "platform/linux/elevation/patient_answer_test_support.h"
#include "platform/linux/processes/proc_processes.h"
#include "platform/linux/processes/proc_text.h"
#include "test_support/fake_clock.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

extern char** environ;

namespace quillmere::platform::elevation {
namespace {

namespace fs = std::filesystem;
using host::UniqueDescriptor;
using ::testing::HasSubstr;

const std::string kHelperToken = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Waits for the process behind `process` (a process descriptor) to end.
bool session_test_wait_end(host::NativeDescriptor process, std::chrono::milliseconds limit = test_support::patience()) {
  pollfd entry{process, POLLIN, 0};
  return ::poll(&entry, 1, static_cast<int>(limit.count())) == 1;
}

std::uint64_t session_test_start_time(pid_t pid) {
  const auto text = linux::processes::read_small_file(fs::path("/proc") / std::to_string(pid) / "stat");
  const auto stat = text ? linux::processes::parse_proc_stat(*text) : std::nullopt;
  return stat ? stat->start_time : 0;
}

std::vector<std::pair<std::string, std::string>> session_test_environment(const fs::path& record,
                                                                          const std::string& mode = "") {
  std::vector<std::pair<std::string, std::string>> environment{{"QUILLMERE_STANDIN_ELEVATED", "1"},
                                                               {"QUILLMERE_TEST_HELPER_RECORD", record.string()}};
  if (!mode.empty()) environment.emplace_back("QUILLMERE_TEST_BROKER_MODE", mode);
  return environment;
}

ElevationClientOptions session_test_options(const host::testing::ClockForTests& clock,
                                            std::unique_ptr<BrokerLauncher> launcher) {
  ElevationClientOptions options(clock.steady());
  options.launcher = std::move(launcher);
  options.broker_program = QUILLMERE_BROKER_TEST_HOST;
  options.handshake_limit = test_support::patience();
  return options;
}

// A session client whose clock stands still: its handshake ends when the broker answers or ends,
// and a launch the broker leaves unanswered fails the test within its patience.
class PatientSession {
 public:
  explicit PatientSession(std::unique_ptr<BrokerLauncher> launcher)
      : client_(session_test_options(clock_, std::move(launcher))) {}
  std::expected<ElevatedHelperProcess, ElevatedLaunchError> launch_elevated_helper(LaunchRequest request) {
    return patience_fixtures::answer_within_patience(
        clock_, "the broker's answer to a launch", [&] { return client_.launch_elevated_helper(std::move(request)); });
  }
  [[nodiscard]] std::optional<std::uint32_t> broker_pid() const { return client_.broker_pid(); }
  void mark_broken() { client_.mark_broken(); }
  host::testing::ClockForTests& clock() { return clock_; }

 private:
  host::testing::ClockForTests clock_;
  ElevationSessionClient client_;
};

std::unique_ptr<PatientSession> session_test_client(std::unique_ptr<BrokerLauncher> launcher) {
  return std::make_unique<PatientSession>(std::move(launcher));
}

std::string session_test_read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ElevationSession, OneBrokerServesTwoLaunchesAndHelpersGetTheirTokenOnStandardInput) {
  test_support::TempFolder folder;
  test_support::LogCapture log;
  auto client = session_test_client(same_user_broker_launcher(session_test_environment(folder.path() / "helper")));

  auto first = client->launch_elevated_helper(MaintenanceLaunch{9000, kHelperToken});
  ASSERT_TRUE(first.has_value()) << first.error().native_code;
  const auto broker = client->broker_pid();
  auto second = client->launch_elevated_helper(DiskCleanupLaunch{false, 9001, kHelperToken, 42});
  ASSERT_TRUE(second.has_value()) << second.error().native_code;
  EXPECT_EQ(client->broker_pid(), broker);

  EXPECT_EQ(log.events("windows_elevation_authorization_requested").size(), 1U);
  EXPECT_EQ(log.events("windows_elevation_session_reused").size(), 1U);
  const auto requested = log.events("windows_elevation_launch_requested");
  ASSERT_EQ(requested.size(), 2U);
  EXPECT_THAT(requested[0], HasSubstr("request_id=1 capability=maintenance"));
  EXPECT_THAT(requested[1], HasSubstr("request_id=2 capability=disk_cleanup"));
  EXPECT_THAT(log.events("windows_elevation_authorization_finished").at(0), HasSubstr("status=ready"));
  for (const auto& line : log.messages()) EXPECT_THAT(line, ::testing::Not(HasSubstr(kHelperToken)));

  // The helpers are pinned: their descriptors tell their end, and they never
  // saw their token on the command line.
  for (auto* helper : {&*first, &*second}) {
    EXPECT_NE(::fcntl(helper->process.get(), F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_TRUE(session_test_wait_end(helper->process.get()));
    const auto record = session_test_read(folder.path() / ("helper." + std::to_string(helper->process_id)));
    EXPECT_THAT(record, HasSubstr("stdin=" + kHelperToken + "\n"));
    EXPECT_THAT(record, ::testing::Not(HasSubstr("arg=" + kHelperToken)));
  }
  EXPECT_THAT(session_test_read(folder.path() / ("helper." + std::to_string(second->process_id))),
              HasSubstr("arg=--quillmere-disk-cleanup-helper-v2\narg=estimate\narg=9001\narg=42\n"));
}

TEST(ElevationSession, KilledBrokerExpiresTheSessionAndTheNextLaunchStartsAnother) {
  test_support::TempFolder folder;
  test_support::LogCapture log;
  auto client = session_test_client(same_user_broker_launcher(session_test_environment(folder.path() / "helper")));
  ASSERT_TRUE(client->launch_elevated_helper(MaintenanceLaunch{9000, kHelperToken}).has_value());
  const auto killed = client->broker_pid();
  ASSERT_TRUE(killed.has_value());
  ASSERT_EQ(::kill(static_cast<pid_t>(*killed), SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, *killed, &info, WEXITED | WNOWAIT), 0);  // ended, left for the client to reap

  ASSERT_TRUE(client->launch_elevated_helper(MaintenanceLaunch{9000, kHelperToken}).has_value());
  EXPECT_NE(client->broker_pid(), killed);
  EXPECT_EQ(log.events("windows_elevation_session_expired").size(), 1U);
  EXPECT_THAT(log.events("windows_elevation_session_expired").at(0), HasSubstr("reason=health_check"));
  const auto requested = log.events("windows_elevation_launch_requested");
  ASSERT_EQ(requested.size(), 2U);
  EXPECT_THAT(requested[1], HasSubstr("request_id=1 "));
}

TEST(ElevationSession, RejectedLaunchKeepsTheSessionAndBadParametersGiveCode87) {
  test_support::TempFolder folder;
  test_support::LogCapture log;
  auto client = session_test_client(same_user_broker_launcher(session_test_environment(folder.path() / "helper")));
  const auto refused = client->launch_elevated_helper(MaintenanceLaunch{0, kHelperToken});
  EXPECT_EQ(refused,
            std::unexpected(ElevatedLaunchError{kInvalidParameterCode, error::MutationState::NotAttempted, false}));
  EXPECT_THAT(log.events("windows_elevation_launch_finished").at(0),
              HasSubstr("status=rejected reason=Native native_code=87"));
  ASSERT_TRUE(client->launch_elevated_helper(MaintenanceLaunch{1, kHelperToken}).has_value());
  EXPECT_EQ(log.events("windows_elevation_session_reused").size(), 1U);
}

TEST(ElevationSession, BrokerWithABadHelloIsRefusedWithTheHandshakeCode) {
  for (const std::string mode : {"wrong_token", "wrong_protocol"}) {
    SCOPED_TRACE(mode);
    test_support::TempFolder folder;
    test_support::LogCapture log;
    auto client =
        session_test_client(same_user_broker_launcher(session_test_environment(folder.path() / "helper", mode)));
    const auto result = client->launch_elevated_helper(MaintenanceLaunch{9000, kHelperToken});
    EXPECT_EQ(result,
              std::unexpected(ElevatedLaunchError{kHandshakeTimeoutCode, error::MutationState::NotAttempted, false}));
    EXPECT_THAT(log.events("windows_elevation_authorization_finished").at(0), HasSubstr("status=handshake_failed"));
    EXPECT_FALSE(client->broker_pid().has_value());
  }
}

// Starts the broker as the same user and reads its ending as the program's launcher reads pkexec's.
class DeclinableLauncher final : public BrokerLauncher {
 public:
  explicit DeclinableLauncher(std::unique_ptr<BrokerLauncher> real) : real_(std::move(real)) {}
  std::expected<StartedBroker, std::uint32_t> start(const fs::path& program, const std::vector<std::string>& arguments,
                                                    std::string_view standard_input) override {
    return real_->start(program, arguments, standard_input);
  }
  [[nodiscard]] std::optional<std::uint32_t> declined_code(int exit_status) const override {
    return pkexec_broker_launcher()->declined_code(exit_status);
  }

 private:
  std::unique_ptr<BrokerLauncher> real_;
};

TEST(ElevationSession, ADeclinedPromptIsCancelledAndLeavesNoSession) {
  test_support::TempFolder folder;
  test_support::LogCapture log;
  auto client = session_test_client(std::make_unique<DeclinableLauncher>(
      same_user_broker_launcher(session_test_environment(folder.path() / "helper", "declined"))));
  const auto result = client->launch_elevated_helper(MaintenanceLaunch{9000, kHelperToken});
  EXPECT_EQ(result, std::unexpected(ElevatedLaunchError{kCancelledCode, error::MutationState::NotAttempted, false}));
  const auto finished = log.events("windows_elevation_authorization_finished");
  ASSERT_EQ(finished.size(), 1U);
  EXPECT_THAT(finished[0], ::testing::ContainsRegex("^windows_elevation_authorization_finished session_id=[0-9a-f]{12} "
                                                    "capability=maintenance status=cancelled native_code=1223 "
                                                    "elapsed_ms=[0-9]+$"));
  EXPECT_TRUE(log.events("windows_elevation_launch_requested").empty());
  EXPECT_FALSE(client->broker_pid().has_value());
}

// A launch the broker leaves unanswered, or answers with a process that is not the one it names,
// may have started a helper all the same: the launch says so, and the session is dropped.
TEST(ElevationSession, ALaunchWithoutAUsableAnswerDiscardsTheSession) {
  struct Case {
    std::string mode;
    std::uint32_t code;
    std::string line;
  };
  const std::string session = "^windows_elevation_session_discarded session_id=[0-9a-f]{12} request_id=1 ";
  const std::vector<Case> cases = {
      {"lost_launch", kBrokenPipeCode,
       session + "capability=startup reason=launch_response_lost native_code=109 may_have_started=true "
                 "elapsed_ms=[0-9]+$"},
      {"foreign_launched", kInvalidDataCode, session + "capability=startup reason=invalid_handle$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    test_support::TempFolder folder;
    test_support::LogCapture log;
    auto client =
        session_test_client(same_user_broker_launcher(session_test_environment(folder.path() / "helper", c.mode)));
    const auto result = client->launch_elevated_helper(
        StartupLaunch{{folder.path() / "a.request.json"}, {folder.path() / "a.response.json"}, std::string(64, 'a')});
    EXPECT_EQ(result, std::unexpected(ElevatedLaunchError{c.code, error::MutationState::MayHaveChanged, false}));
    const auto discarded = log.events("windows_elevation_session_discarded");
    ASSERT_EQ(discarded.size(), 1U);
    EXPECT_THAT(discarded[0], ::testing::ContainsRegex(c.line));
    EXPECT_TRUE(log.events("windows_elevation_launch_finished").empty());
    EXPECT_FALSE(client->broker_pid().has_value());
  }
}

// Starts the broker through another launcher and remembers its process id.
class RecordingLauncher final : public BrokerLauncher {
 public:
  RecordingLauncher(std::unique_ptr<BrokerLauncher> real, std::uint32_t& started)
      : real_(std::move(real)), started_(started) {}
  std::expected<StartedBroker, std::uint32_t> start(const fs::path& program, const std::vector<std::string>& arguments,
                                                    std::string_view standard_input) override {
    auto broker = real_->start(program, arguments, standard_input);
    if (broker) started_ = broker->pid;
    return broker;
  }

 private:
  std::unique_ptr<BrokerLauncher> real_;
  std::uint32_t& started_;
};

// The handshake's limit is read on the client's clock: a broker that never connects holds the
// launch while that clock stands short of the limit, and ends it once the test moves the clock
// there. The launch fails with the handshake's code, the time logged is the clock's, and the
// broker, still running, is left as it is.
TEST(ElevationSession, ABrokerThatNeverConnectsFailsTheLaunchOnceTheClientsClockPassesTheLimit) {
  test_support::TempFolder folder;
  test_support::LogCapture log;
  test_support::FakeSteadyClock clock;
  std::uint32_t broker = 0;
  ElevationClientOptions options(clock.function());
  options.launcher = std::make_unique<RecordingLauncher>(
      same_user_broker_launcher(session_test_environment(folder.path() / "helper", "silent")), broker);
  options.broker_program = QUILLMERE_BROKER_TEST_HOST;
  options.handshake_limit = std::chrono::minutes(2);
  ElevationSessionClient client(std::move(options));
  std::atomic<bool> returned{false};
  auto launched = std::async(std::launch::async, [&] {
    auto helper = client.launch_elevated_helper(MaintenanceLaunch{9000, kHelperToken});
    returned = true;
    return helper;
  });
  // Read for the launch, the authorization and the deadline, then by the wait itself.
  EXPECT_TRUE(test_support::wait_until([&] { return clock.reads() > 3; }));
  clock.advance(std::chrono::minutes(2) - std::chrono::milliseconds(1));
  const auto moved = clock.reads();
  EXPECT_TRUE(test_support::wait_until([&] { return clock.reads() > moved + 1; }));
  EXPECT_FALSE(returned.load());
  clock.advance(std::chrono::milliseconds(1));

  EXPECT_EQ(launched.get(),
            std::unexpected(ElevatedLaunchError{kHandshakeTimeoutCode, error::MutationState::NotAttempted, false}));
  const auto finished = log.events("windows_elevation_authorization_finished");
  ASSERT_EQ(finished.size(), 1U);
  EXPECT_THAT(finished[0], HasSubstr("status=handshake_failed elapsed_ms=120000"));
  EXPECT_FALSE(client.broker_pid().has_value());
  ASSERT_NE(broker, 0U);
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, broker, &info, WEXITED | WNOHANG | WNOWAIT), 0);
  EXPECT_EQ(info.si_pid, 0) << "the broker ended";
  ::kill(static_cast<pid_t>(broker), SIGKILL);
  ::waitpid(static_cast<pid_t>(broker), nullptr, 0);
}

TEST(ElevationSession, LockBrokenByAnAbnormalEndFailsWithoutTouchingTheSession) {
  test_support::TempFolder folder;
  auto client = session_test_client(same_user_broker_launcher(session_test_environment(folder.path() / "helper")));
  client->mark_broken();
  EXPECT_EQ(client->launch_elevated_helper(MaintenanceLaunch{9000, kHelperToken}),
            std::unexpected(ElevatedLaunchError{kBrokenPipeCode, error::MutationState::NotAttempted, false}));
  EXPECT_FALSE(client->broker_pid().has_value());
}

// Before the broker starts, another process that read the token connects and
// presents it: its connection is refused by the process check, and the real
// broker is still accepted.
class ThievingLauncher final : public BrokerLauncher {
 public:
  explicit ThievingLauncher(std::unique_ptr<BrokerLauncher> real) : real_(std::move(real)) {}
  std::expected<StartedBroker, std::uint32_t> start(const fs::path& program, const std::vector<std::string>& arguments,
                                                    std::string_view standard_input) override {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(arguments[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string line =
        R"({"type":"hello","protocol":"quillmere-elevation-v1","token":")" + std::string(standard_input) + "\"}\n";
    thief_.emplace(address, line);
    if (!thief_->ready()) return std::unexpected(1U);
    return real_->start(program, arguments, standard_input);
  }

 private:
  std::unique_ptr<BrokerLauncher> real_;
  std::optional<connection_fixtures::ConnectingChild> thief_;
};

TEST(ElevationSession, ConnectionFromAnotherProcessHoldingTheTokenIsRefused) {
  test_support::TempFolder folder;
  test_support::LogCapture log;
  auto client = session_test_client(std::make_unique<ThievingLauncher>(
      same_user_broker_launcher(session_test_environment(folder.path() / "helper"))));
  const auto launched = client->launch_elevated_helper(MaintenanceLaunch{9000, kHelperToken});
  ASSERT_TRUE(launched.has_value()) << launched.error().native_code;
  const auto rejected = log.events("windows_elevation_peer_rejected");
  ASSERT_EQ(rejected.size(), 1U);
  EXPECT_THAT(rejected[0], HasSubstr("reason=process_identity"));
}

TEST(ElevationSession, HelperChannelTakesOnlyTheLaunchedHelpersConnection) {
  test_support::TempFolder folder;
  test_support::LogCapture log;
  auto environment = session_test_environment(folder.path() / "helper");
  environment.emplace_back("QUILLMERE_TEST_HELPER_CONNECT", "1");
  auto client = session_test_client(same_user_broker_launcher(environment));

  UniqueDescriptor listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length);

  // Another local process that knows the token connects first.
  UniqueDescriptor impostor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(impostor.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  const std::string token_line = kHelperToken + "\n";
  ASSERT_EQ(::write(impostor.get(), token_line.data(), token_line.size()), static_cast<ssize_t>(token_line.size()));

  auto helper = client->launch_elevated_helper(MaintenanceLaunch{ntohs(address.sin_port), kHelperToken});
  ASSERT_TRUE(helper.has_value()) << helper.error().native_code;
  const HelperChannelWait wait{
      .listener = listener.get(),
      .helper_pid = helper->process_id,
      .deadline = helper->now() + test_support::patience(),
      .helper_running = [&] { return !session_test_wait_end(helper->process.get(), std::chrono::milliseconds(0)); },
  };
  std::uint32_t rejected = 0;
  auto connection = patience_fixtures::answer_within_patience(client->clock(), "the helper's connection", [&] {
    return accept_helper_connection(wait, helper->now, rejected);
  });
  ASSERT_TRUE(connection.has_value());
  EXPECT_EQ(rejected, 1U);
  EXPECT_EQ(log.events("elevated_helper_peer_rejected").size(), 1U);
  SocketLineTransport transport(std::move(*connection), client->clock().steady(),
                                SocketLimits{.receive = test_support::patience(), .send = test_support::patience()});
  LineReader reader(transport);
  std::string line;
  IoFailure failure;
  ASSERT_TRUE(reader.read_line(line, failure));
  EXPECT_EQ(line, token_line);
}

// --- The broker alone, driven by the test as its caller ---------------------

struct DrivenBroker {
  pid_t pid = -1;
  UniqueDescriptor process;

  // The exit status, or -1 when it has not ended in time.
  int exit_code() {
    if (!session_test_wait_end(process.get())) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return -1;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

DrivenBroker drive_broker(const std::vector<std::string>& arguments, const std::string& token, bool elevated) {
  std::vector<std::string> argv_text{QUILLMERE_BROKER_TEST_HOST};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("QUILLMERE_STANDIN_ELEVATED=")) environment_text.emplace_back(*entry);
  }
  if (elevated) environment_text.emplace_back("QUILLMERE_STANDIN_ELEVATED=1");
  std::vector<char*> environment;
  for (auto& text : environment_text) environment.push_back(text.data());
  environment.push_back(nullptr);

  int secret[2];
  EXPECT_EQ(::pipe2(secret, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, secret[0], STDIN_FILENO);
  DrivenBroker broker;
  EXPECT_EQ(::posix_spawn(&broker.pid, argv[0], &actions, nullptr, argv.data(), environment.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(secret[0]);
  const std::string line = token + "\n";
  EXPECT_EQ(::write(secret[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(secret[1]);
  broker.process.reset(static_cast<int>(::syscall(SYS_pidfd_open, broker.pid, 0)));
  return broker;
}

struct DrivenListener {
  UniqueDescriptor socket;
  std::string port;
};

DrivenListener driven_listener() {
  DrivenListener listener;
  listener.socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  EXPECT_EQ(::bind(listener.socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(::listen(listener.socket.get(), 4), 0);
  ::getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&address), &length);
  listener.port = std::to_string(ntohs(address.sin_port));
  return listener;
}

// The broker's connection, accepted within the test's wait.
std::unique_ptr<SocketLineTransport> accept_driven(const DrivenListener& listener) {
  pollfd entry{listener.socket.get(), POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(test_support::patience().count())) != 1) return nullptr;
  UniqueDescriptor connection(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection) return nullptr;
  // On a clock of its own that stands still: the broker's lines end each wait.
  return std::make_unique<SocketLineTransport>(
      std::move(connection), host::testing::ClockForTests().steady(),
      SocketLimits{.receive = test_support::patience(), .send = test_support::patience()});
}

std::string driven_line(LineReader& reader) {
  std::string line;
  IoFailure failure;
  return reader.read_line(line, failure) ? line : "failure kind " + std::to_string(static_cast<int>(failure.kind));
}

void driven_send(SocketLineTransport& transport, std::string line) {
  std::size_t sent = 0;
  std::uint32_t code = 0;
  line += "\n";
  ASSERT_TRUE(transport.send_some(line, sent, code));
  ASSERT_EQ(sent, line.size());
}

const std::string kDrivenToken = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(ElevationBrokerProcess, ServesRequestsInOrderAndEndsWithThePartsExitCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> requests;  // sent after "hello"
    std::vector<std::string> answers;   // expected, in order; the broker then ends
    int exit_code;
  };
  const std::string bad_launch = R"(,"request":{"capability":"maintenance","port":0,"token":"x"}})";
  const auto launch = [&](int id) { return R"({"type":"launch","request_id":)" + std::to_string(id) + bad_launch; };
  const auto rejected = [](int id) {
    return R"({"type":"rejected","request_id":)" + std::to_string(id) + R"(,"code":87,"reason":"native"})" + "\n";
  };
  const std::string pong = "{\"type\":\"pong\"}\n";
  const std::vector<Case> cases = {
      {"client closes", {}, {}, 0},
      {"ids 1, 2, 5 served, then 5 again",
       {launch(1), R"({"type":"ping"})", launch(2), launch(5), launch(5)},
       {rejected(1), pong, rejected(2), rejected(5)},
       70},
      {"a rejected id 3 still counts", {launch(3), launch(3)}, {rejected(3)}, 70},
      {"first id 0", {launch(0)}, {}, 70},
      {"invalid line", {R"({"type":"launch"})"}, {}, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto listener = driven_listener();
    auto broker = drive_broker({std::string(kBrokerSwitch), listener.port, std::to_string(::getpid()),
                                std::to_string(session_test_start_time(::getpid()))},
                               kDrivenToken, true);
    auto transport = accept_driven(listener);
    ASSERT_NE(transport, nullptr);
    LineReader reader(*transport);
    EXPECT_EQ(driven_line(reader),
              R"({"type":"hello","protocol":"quillmere-elevation-v1","token":")" + kDrivenToken + "\"}\n");
    for (const auto& request : c.requests) driven_send(*transport, request);
    for (const auto& answer : c.answers) EXPECT_EQ(driven_line(reader), answer);
    if (c.exit_code == 0) transport.reset();
    EXPECT_EQ(broker.exit_code(), c.exit_code);
    if (transport) {
      EXPECT_EQ(driven_line(reader), "failure kind 1");  // closed without an answer
    }
  }
}

TEST(ElevationBrokerProcess, RefusesToStartOrToServeAWrongCaller) {
  // Refused arguments and a broker without rights never connect.
  for (const bool elevated : {true, false}) {
    if (!elevated && ::geteuid() == 0) continue;
    const auto listener = driven_listener();
    const std::string port = elevated ? "0" : listener.port;
    auto broker = drive_broker({std::string(kBrokerSwitch), port, std::to_string(::getpid()),
                                std::to_string(session_test_start_time(::getpid()))},
                               kDrivenToken, elevated);
    EXPECT_EQ(broker.exit_code(), 70);
    pollfd entry{listener.socket.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&entry, 1, 0), 0);
  }
  // A caller whose start time differs gets "bootstrapFailed" with the code.
  const auto listener = driven_listener();
  auto broker = drive_broker({std::string(kBrokerSwitch), listener.port, std::to_string(::getpid()),
                              std::to_string(session_test_start_time(::getpid()) + 1)},
                             kDrivenToken, true);
  auto transport = accept_driven(listener);
  ASSERT_NE(transport, nullptr);
  LineReader reader(*transport);
  EXPECT_EQ(driven_line(reader), "{\"type\":\"bootstrapFailed\",\"code\":109}\n");
  transport.reset();
  EXPECT_EQ(broker.exit_code(), 70);
}

TEST(ElevationBrokerProcess, EndsWithZeroWhenItsCallerEndsThoughTheConnectionStaysOpen) {
  const auto listener = driven_listener();
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  const pid_t caller = ::fork();
  if (caller == 0) {
    // The caller accepts, reads "hello", leaves its connection to a child of
    // its own and ends.
    const int connection = ::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC);
    char byte = 0;
    while (::read(connection, &byte, 1) == 1 && byte != '\n') {
    }
    if (::fork() == 0) {
      ::close(release[1]);
      while (::read(release[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::_exit(::write(ready[1], &byte, 1) == 1 ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(release[0]);
  UniqueDescriptor release_holder(release[1]);
  // The caller's start time is read before it can end.
  auto broker = drive_broker({std::string(kBrokerSwitch), listener.port, std::to_string(caller),
                              std::to_string(session_test_start_time(caller))},
                             kDrivenToken, true);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::waitpid(caller, nullptr, 0);
  EXPECT_EQ(broker.exit_code(), 0);
}

}  // namespace
}  // namespace quillmere::platform::elevation
