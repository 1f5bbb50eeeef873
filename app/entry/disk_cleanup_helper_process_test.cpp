// The elevated disk-cleanup helper as the built program: started through the
// broker by the application's own client end, or started directly with a
// command line or token it must refuse.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/entry/helper_program_test_support.h"
#include "core/cleanup/elevated_disk_cleanup.h"
#include "platform/elevation/disk_cleanup_helper.h"
#include "platform/elevation/session_client.h"
#include "platform/host/clock_for_tests.h"
#include "platform/host/descriptor.h"
#include "platform/windows/api/standin/standin_test_machine.h"
#include "test_support/log_capture.h"
#include "test_support/temp_folder.h"
#include "test_support/waiting.h"

extern char** environ;

namespace quillmere::app::entry {
namespace {

namespace fs = std::filesystem;
namespace elevation = platform::elevation;

// HOME and the XDG folders of this process point into `folder` while the
// object lives, so the broker and helper it starts touch no real user data.
class DiskCleanupPrivateHome {
 public:
  explicit DiskCleanupPrivateHome(const fs::path& folder) {
    set("HOME", folder);
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
      set(name, folder / name);
    }
  }
  ~DiskCleanupPrivateHome() {
    for (const auto& [name, value] : previous_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  DiskCleanupPrivateHome(const DiskCleanupPrivateHome&) = delete;
  DiskCleanupPrivateHome& operator=(const DiskCleanupPrivateHome&) = delete;

 private:
  void set(const std::string& name, const fs::path& value) {
    const char* previous = std::getenv(name.c_str());
    previous_.emplace_back(name, previous ? std::optional<std::string>(previous) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> previous_;
};

struct DiskCleanupListenerForTest {
  int socket = -1;
  std::uint16_t port = 0;
  DiskCleanupListenerForTest() {
    socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(socket, 4), 0);
    EXPECT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
  }
  ~DiskCleanupListenerForTest() { ::close(socket); }
  DiskCleanupListenerForTest(const DiskCleanupListenerForTest&) = delete;
  DiskCleanupListenerForTest& operator=(const DiskCleanupListenerForTest&) = delete;
  [[nodiscard]] bool has_connection() const {
    const int connection = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return false;
    ::close(connection);
    return true;
  }
  // Waits for one connection and reads it to its end, as the client end does.
  [[nodiscard]] bool read_one_message() const {
    pollfd ready{socket, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(test_support::patience().count())) != 1) {
      return false;
    }
    const int connection = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return false;
    char buffer[512];
    std::size_t total = 0;
    for (ssize_t got = 0; (got = ::read(connection, buffer, sizeof buffer)) > 0;)
      total += static_cast<std::size_t>(got);
    ::close(connection);
    return total > 0;
  }
};

void connect_disk_cleanup_junk(std::uint16_t port, int& junk) {
  junk = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  ASSERT_EQ(::connect(junk, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const std::string forged = R"({"protocol":"quillmere-disk-cleanup-helper-v2","token":"00","payload":{}})";
  (void)::send(junk, forged.data(), forged.size(), MSG_NOSIGNAL);
}

// Starts the program with `arguments` after its path, `standard_input` written
// to its standard input and `extra_environment` added; -1 when it cannot start.
pid_t start_disk_cleanup_helper_program(const std::vector<std::string>& arguments, const std::string& standard_input,
                                        const std::vector<std::string>& extra_environment = {}) {
  std::vector<std::string> environment_text = extra_environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment_text.emplace_back(*entry);
  const pid_t pid = testing::spawn_program_with_input(arguments, std::move(environment_text), standard_input);
  if (pid < 0) ADD_FAILURE() << "could not start " << QUILLMERE_EXECUTABLE;
  return pid;
}

// The exit code of a started program (-1 when it did not exit normally).
int wait_disk_cleanup_helper_program(pid_t pid) {
  int status = 0;
  if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_disk_cleanup_helper_program(const std::vector<std::string>& arguments, const std::string& standard_input) {
  return wait_disk_cleanup_helper_program(start_disk_cleanup_helper_program(arguments, standard_input));
}

// The application's client end with the launch the broker would make: the
// program with the helper's command line, the token on its standard input.
// (The broker serves only callers that run its own executable, which a test
// program is not.) Tests run as root, as the broker starts the helper: the
// helper counts itself elevated by its effective user id, whatever the
// stand-in's elevation property in its environment says.
TEST(DiskCleanupHelperProcess, TheHelperProgramStartedAsRootAnswersTheEstimateEvenAfterAJunkConnection) {
  ASSERT_EQ(::geteuid(), 0U) << "the helper is started with administrator rights";
  for (const char* property : {"QUILLMERE_STANDIN_ELEVATED=1", "QUILLMERE_STANDIN_ELEVATED=0"}) {
    SCOPED_TRACE(property);
    test_support::TempFolder home;
    DiskCleanupPrivateHome private_home(home.path());
    platform::windows::api::standin::StandinTestMachine machine("disk_cleanup_machine.json");
    // The old installation the fixture's handler points at; only an elevated process may measure it.
    ASSERT_TRUE(machine->write_file("C:\\Windows.old\\Windows\\old.dll", std::string(500, 'o')));
    machine->set_elevated(false);
    test_support::LogCapture log;
    int junk = -1;
    pid_t helper = -1;
    elevation::DiskCleanupHelperRunServices services;
    services.launch = [&](elevation::LaunchRequest request)
        -> std::expected<elevation::ElevatedHelperProcess, elevation::ElevatedLaunchError> {
      const auto launch = std::get<elevation::DiskCleanupLaunch>(request);
      // Another local process connects before the helper exists.
      connect_disk_cleanup_junk(launch.port, junk);
      helper = start_disk_cleanup_helper_program(
          {std::string(elevation::kDiskCleanupHelperSwitch), launch.execute ? "execute" : "estimate",
           std::to_string(launch.port), std::to_string(launch.parent_pid)},
          launch.token + "\n", {property});
      platform::host::UniqueDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, helper, 0)));
      if (helper <= 0 || !process) return std::unexpected(elevation::ElevatedLaunchError{});
      return elevation::ElevatedHelperProcess{static_cast<std::uint32_t>(helper), std::move(process),
                                              platform::host::testing::ClockForTests().steady()};
    };
    const auto estimate = core::cleanup::windows_system::estimate_windows_disk_cleanup_privileged(services);
    if (junk >= 0) ::close(junk);
    EXPECT_EQ(wait_disk_cleanup_helper_program(helper), 0);
    ASSERT_TRUE(estimate.has_value()) << estimate.error().diagnostic;
    EXPECT_EQ(estimate->kind, core::cleanup::windows_system::WindowsDiskCleanupKind::PreviousInstallations);
    EXPECT_EQ(estimate->availability, core::cleanup::windows_system::WindowsDiskCleanupAvailability::Ready);
    EXPECT_EQ(estimate->bytes, 500U);
    EXPECT_EQ(estimate->item_count, 1U);
    const auto finished = log.events("windows_disk_cleanup_elevation_finished");
    ASSERT_EQ(finished.size(), 1U);
    EXPECT_NE(finished[0].find("response_ok=true"), std::string::npos) << finished[0];
    EXPECT_NE(finished[0].find("rejected_connection_count=1"), std::string::npos) << finished[0];
  }
}

TEST(DiskCleanupHelperProcess, ARefusedCommandLineOrTokenEndsWith70AndSendsNothing) {
  test_support::TempFolder home;
  DiskCleanupPrivateHome private_home(home.path());
  platform::windows::api::standin::StandinTestMachine machine("disk_cleanup_machine.json");
  DiskCleanupListenerForTest listener;
  const std::string port = std::to_string(listener.port);
  const std::string parent = std::to_string(::getpid());
  const std::string token(64, 'c');
  const std::string helper_switch(elevation::kDiskCleanupHelperSwitch);
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string standard_input;
  };
  // Each refusal the program meets before it could connect: the token read from standard input
  // (missing, malformed) and the command line (a token there is one argument too many). The
  // parser's other refusals are checked in-process. The starts run one after another: sanitized
  // starts side by side cost several times the processor time.
  const std::vector<Case> cases{
      {"no token", {helper_switch, "estimate", port, parent}, ""},
      {"short token", {helper_switch, "estimate", port, parent}, std::string(63, 'c') + "\n"},
      {"token not hex", {helper_switch, "estimate", port, parent}, std::string(63, 'c') + "g\n"},
      {"token on the command line", {helper_switch, "estimate", port, token, parent}, token + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_disk_cleanup_helper_program(c.arguments, c.standard_input), 70) << c.name;
  }
  EXPECT_FALSE(listener.has_connection());
  // The same command line with a good token does connect (here with an error
  // payload: nothing made the event), so the refusals above are the checks.
  bool answered = false;
  std::thread reader([&] { answered = listener.read_one_message(); });
  EXPECT_EQ(run_disk_cleanup_helper_program({helper_switch, "estimate", port, parent}, token + "\n"), 0);
  reader.join();
  EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace quillmere::app::entry
