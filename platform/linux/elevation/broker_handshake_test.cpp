#include "platform/elevation/broker_handshake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "platform/elevation/peer_check.h"

namespace quillmere::platform::elevation {
namespace {

using host::UniqueDescriptor;

constexpr std::string_view kStandinToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

struct HandshakeListener {
  UniqueDescriptor socket;
  sockaddr_in address{};
};

HandshakeListener handshake_listener() {
  HandshakeListener listener;
  listener.socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  listener.address.sin_family = AF_INET;
  listener.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener.socket.get(), reinterpret_cast<sockaddr*>(&listener.address), sizeof(sockaddr_in)), 0);
  socklen_t length = sizeof(sockaddr_in);
  ::getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&listener.address), &length);
  EXPECT_EQ(::listen(listener.socket.get(), 4), 0);
  return listener;
}

std::string response_line(const ElevationResponse& response) {
  std::string text;
  std::string error;
  EXPECT_TRUE(write_message_text(response, text, error)) << error;
  return text + '\n';
}

// A broker stand-in: a child process that connects, sends one line, tells the
// test it has done so and then holds its connection until released. Only
// system calls run in the child, which is safe after fork.
class StandinBroker {
 public:
  // `not_inherited` is closed in the child, as exec closes close-on-exec
  // descriptors in a real broker; a forked child would otherwise hold it too.
  StandinBroker(const sockaddr_in& address, const std::string& line, int not_inherited = -1) {
    int ready[2];
    int release[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(release, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (not_inherited >= 0) ::close(not_inherited);
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ::_exit(1);
      if (::write(client, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
      const char done = 1;
      if (::write(ready[1], &done, 1) != 1) ::_exit(1);
      ::close(release[1]);
      char byte = 0;
      while (::read(release[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_.reset(release[1]);
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
  }
  ~StandinBroker() {
    release_.reset();
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
  UniqueDescriptor release_;
};

// Lets the wait look at the listener `rounds` times, so a test ends without a clock.
BrokerHandshake handshake_for(const HandshakeListener& listener, std::uint32_t broker_pid, int& rounds) {
  BrokerHandshake handshake;
  handshake.listener = listener.socket.get();
  handshake.broker_pid = broker_pid;
  handshake.token = kStandinToken;
  handshake.session_id = "0123456789ab";
  handshake.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  handshake.broker_running = [&rounds] { return rounds-- > 0; };
  return handshake;
}

TEST(BrokerHandshake, AcceptsOnlyTheStartedBrokerWithTheSessionToken) {
  struct Case {
    const char* name;
    ElevationResponse sent;
    std::size_t outcome;  // index in BrokerHandshakeResult
    std::uint32_t code;
  };
  const std::vector<Case> cases = {
      {"hello", HelloResponse{std::string(kProtocolLabel), std::string(kStandinToken)}, 0, 0},
      {"bootstrap failed", BootstrapFailedResponse{5}, 1, 5},
      {"wrong token", HelloResponse{std::string(kProtocolLabel), std::string(64, 'f')}, 2, 0},
      {"short token", HelloResponse{std::string(kProtocolLabel), std::string(kStandinToken.substr(1))}, 2, 0},
      {"wrong protocol", HelloResponse{"quillmere-elevation-v2", std::string(kStandinToken)}, 2, 0},
      {"another answer", PongResponse{}, 2, 0},
  };
  for (const auto& handshake_case : cases) {
    SCOPED_TRACE(handshake_case.name);
    const auto listener = handshake_listener();
    const StandinBroker broker(listener.address, response_line(handshake_case.sent));
    int rounds = 1;
    const auto result = await_broker_hello(handshake_for(listener, broker.pid(), rounds));
    ASSERT_EQ(result.index(), handshake_case.outcome);
    if (const auto* failed = std::get_if<BrokerBootstrapFailed>(&result)) {
      EXPECT_EQ(failed->code, handshake_case.code);
    }
    if (const auto* connection = std::get_if<BrokerConnection>(&result)) {
      EXPECT_TRUE(verify_loopback_peer_process(connection->transport->socket(), broker.pid()));
    }
  }
}

TEST(BrokerHandshake, AConnectionFromAnotherProcessWithTheStolenTokenIsClosedAndTheWaitGoesOn) {
  std::mutex lines_lock;
  std::vector<std::string> lines;
  const auto previous = base::log::set_sink(
      [&](base::log::Level, std::string_view, std::string_view message) {
        const std::scoped_lock lock(lines_lock);
        lines.emplace_back(message);
      },
      base::log::Level::Debug);

  const auto listener = handshake_listener();
  const auto hello = response_line(HelloResponse{std::string(kProtocolLabel), std::string(kStandinToken)});
  // This process plays the intruder: it connects first and sends a perfect hello.
  UniqueDescriptor intruder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(intruder.get(), reinterpret_cast<const sockaddr*>(&listener.address), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(::write(intruder.get(), hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  const StandinBroker broker(listener.address, hello, intruder.get());

  int rounds = 2;
  const auto result = await_broker_hello(handshake_for(listener, broker.pid(), rounds));
  base::log::set_sink(previous);

  const auto* connection = std::get_if<BrokerConnection>(&result);
  ASSERT_NE(connection, nullptr);
  EXPECT_TRUE(verify_loopback_peer_process(connection->transport->socket(), broker.pid()));
  EXPECT_EQ(lines, std::vector<std::string>{"windows_elevation_peer_rejected session_id=0123456789ab "
                                            "reason=process_identity"});
  // The intruder's connection was closed without an answer (reset, as its
  // hello was never read).
  char byte = 0;
  const auto read = ::read(intruder.get(), &byte, 1);
  const int read_error = errno;
  EXPECT_TRUE(read == 0 || (read < 0 && read_error == ECONNRESET)) << read;
}

}  // namespace
}  // namespace quillmere::platform::elevation
