// A program that plays the application's executable for the elevation tests:
// its broker switch runs the real broker, its helper switches record what they
// were given, and QUILLMERE_TEST_BROKER_MODE makes it a misbehaving broker.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/elevation/broker.h"
#include "platform/host/clock_for_tests.h"
#include "platform/windows/api/standin/standin_machine.h"
#include "platform/windows/system_settings/settings_helper.h"
#include "platform/windows/uninstall/elevated_uninstall.h"

namespace elevation = quillmere::platform::elevation;

namespace {

// The next line the client sends, without its line feed; nothing once it closed.
std::optional<std::string> client_line(int socket) {
  std::string line;
  char byte = 0;
  while (::read(socket, &byte, 1) == 1) {
    if (byte == '\n') return line;
    line.push_back(byte);
  }
  return std::nullopt;
}

// Connects back and says `line`, then waits for the other side to close; a "silent" broker never
// connects and runs until it is killed, and a "declined" one ends as pkexec does when the user
// dismisses its dialog. A "lost_launch" or "foreign_launched" broker says a valid
// hello, and at the first launch closes the connection unanswered, or answers it with a process
// that is not its helper (its own id, with a start time it never had).
int misbehaving_broker(const std::vector<std::string>& arguments, std::string_view mode) {
  const auto token = elevation::read_secret_line(STDIN_FILENO);
  if (!token || arguments.size() < 3) return 70;
  // pkexec's ending when the user dismisses its authentication dialog.
  if (mode == "declined") return 126;
  if (mode == "silent") {
    for (;;) ::pause();
  }
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(arguments[2])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return 70;
  std::string line;
  if (mode == "wrong_token")
    line = R"({"type":"hello","protocol":"quillmere-elevation-v1","token":")" + std::string(64, 'e') + "\"}\n";
  if (mode == "wrong_protocol")
    line = R"({"type":"hello","protocol":"quillmere-elevation-v0","token":")" + *token + "\"}\n";
  if (mode == "lost_launch" || mode == "foreign_launched")
    line = R"({"type":"hello","protocol":"quillmere-elevation-v1","token":")" + *token + "\"}\n";
  if (::write(socket, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 70;
  while (const auto request = client_line(socket)) {
    if (request->find(R"("type":"launch")") == std::string::npos) continue;
    if (mode == "lost_launch") return 70;
    if (mode == "foreign_launched") {
      const std::string answer =
          R"({"type":"launched","request_id":1,"handle":1,"process_id":)" + std::to_string(::getpid()) + "}\n";
      if (::write(socket, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return 70;
    }
  }
  return 70;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  if (arguments.size() < 2) return 64;
  if (arguments[1].starts_with(elevation::kBrokerSwitchPrefix)) {
    if (const char* mode = std::getenv("QUILLMERE_TEST_BROKER_MODE")) return misbehaving_broker(arguments, mode);
    const auto token = elevation::read_secret_line(STDIN_FILENO);
    const auto parsed = elevation::parse_elevation_broker_arguments(arguments, token.value_or(""));
    if (!parsed) return 70;
    // The wait for the test's end of the connection stands on a test's clock: it ends when the
    // test's client has taken the connection, never of itself.
    auto services = elevation::linux_broker_services(quillmere::platform::host::testing::ClockForTests{}.steady());
    // The tests' client is another program than this one.
    services.caller_executable.reset();
    // Uninstalls are carried out on the stand-in machine the test named.
    namespace standin = quillmere::platform::windows::api::standin;
    std::unique_ptr<standin::StandinMachine> machine;
    // The machine (and the tools the uninstalls run on it) stands on a test's clock: no time-out of
    // theirs comes of itself.
    const auto clock = quillmere::platform::host::testing::ClockForTests{}.clock();
    if (const char* folder = std::getenv(std::string(standin::kMachineFolderVariable).c_str())) {
      if (auto opened = standin::StandinMachine::open_for_process(folder, clock)) {
        machine = std::move(*opened);
        machine->set_elevated(services.token_elevation().value_or(false));
      }
    }
    const auto windows = machine ? machine->api() : quillmere::platform::windows::api::WindowsApi(clock);
    services.run_uninstall = [windows](const elevation::UninstallRequest& request) {
      return quillmere::platform::windows::uninstall::run_elevated_uninstall_request(windows, request);
    };
    return elevation::run_elevation_broker(*parsed, services) ? 0 : 70;
  }
  if (arguments[1] == quillmere::platform::windows::system_settings::kSettingsHelperSwitch) {
    return quillmere::platform::windows::system_settings::run_system_settings_helper_process(
        arguments, quillmere::platform::host::testing::ClockForTests{}.clock());
  }
  // A maintenance helper asked to connect back presents its token on its channel.
  if (std::getenv("QUILLMERE_TEST_HELPER_CONNECT") != nullptr &&
      arguments[1] == "--quillmere-system-maintenance-helper-v4" && arguments.size() >= 3) {
    const auto token = elevation::read_secret_line(STDIN_FILENO);
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(arguments[2])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!token || ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) return 70;
    const std::string line = *token + "\n";
    if (::write(socket, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 70;
    char byte = 0;
    while (::read(socket, &byte, 1) > 0) {
    }
    return 0;
  }
  // A helper: records its arguments, the line on its standard input and its
  // temporary folder where the test asked.
  if (const char* record = std::getenv("QUILLMERE_TEST_HELPER_RECORD")) {
    std::ofstream out(std::string(record) + "." + std::to_string(::getpid()));
    for (std::size_t i = 1; i < arguments.size(); ++i) out << "arg=" << arguments[i] << "\n";
    out << "stdin=" << elevation::read_secret_line(STDIN_FILENO).value_or("") << "\n";
    const char* tmp = std::getenv("TMP");
    out << "tmp=" << (tmp != nullptr ? tmp : "") << "\n";
  }
  return 0;
}
