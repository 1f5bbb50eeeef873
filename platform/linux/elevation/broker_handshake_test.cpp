#include "platform/elevation/broker_handshake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/log.h"
#include "platform/elevation/peer_check.h"
#include "platform/host/clock_for_tests.h"
#include "platform/linux/elevation/loopback_test_support.h"
#include "test_support/log_capture.h"
#include "test_support/waiting.h"

namespace quillmere::platform::elevation {
namespace {

using host::UniqueDescriptor;

constexpr std::string_view kStandinToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

using HandshakeListener = connection_fixtures::TestListener;

HandshakeListener handshake_listener() { return connection_fixtures::listen_on("127.0.0.1", SOCK_NONBLOCK); }

std::string response_line(const ElevationResponse& response) {
  std::string text;
  std::string error;
  EXPECT_TRUE(write_message_text(response, text, error)) << error;
  return text + '\n';
}

// A broker stand-in: a child process that connects, sends one line, tells the
// test it has done so and then holds its connection until released.
using StandinBroker = connection_fixtures::ConnectingChild;

// Lets the wait look at the listener `rounds` times: its clock stands still, so the rounds end it.
BrokerHandshakeResult await_rounds(const HandshakeListener& listener, std::uint32_t broker_pid, int& rounds) {
  const host::testing::ClockForTests clock;
  BrokerHandshake handshake;
  handshake.listener = listener.socket.get();
  handshake.broker_pid = broker_pid;
  handshake.token = kStandinToken;
  handshake.session_id = "0123456789ab";
  handshake.deadline = clock.now() + test_support::patience();
  handshake.broker_running = [&rounds] { return rounds-- > 0; };
  return await_broker_hello(handshake, clock.steady());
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
    EXPECT_TRUE(broker.ready());
    int rounds = 1;
    const auto result = await_rounds(listener, broker.pid(), rounds);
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
  const test_support::LogCapture log(base::log::Level::Debug);

  const auto listener = handshake_listener();
  const auto hello = response_line(HelloResponse{std::string(kProtocolLabel), std::string(kStandinToken)});
  // This process plays the intruder: it connects first and sends a perfect hello.
  UniqueDescriptor intruder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(intruder.get(), reinterpret_cast<const sockaddr*>(&listener.address), sizeof(sockaddr_in)), 0);
  ASSERT_EQ(::write(intruder.get(), hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
  const StandinBroker broker(listener.address, hello, intruder.get());
  EXPECT_TRUE(broker.ready());

  int rounds = 2;
  const auto result = await_rounds(listener, broker.pid(), rounds);
  const auto lines = log.messages();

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

TEST(BrokerHandshake, ABrokerThatSaysNothingIsGivenUpWhenTheSessionsClockPassesItsHelloLimit) {
  const auto listener = handshake_listener();
  // Connects and says nothing, holding its connection until the test ends.
  const StandinBroker broker(listener.address);
  ASSERT_TRUE(broker.ready());
  // The hello may take an hour of the session's clock, which moves on by half an hour at each look:
  // the read gives up at its second look. Had the kernel's time bounded it, the test would wait the hour.
  const auto clock = host::testing::clock_stepping_by(std::chrono::minutes(30));
  BrokerHandshake handshake;
  handshake.listener = listener.socket.get();
  handshake.broker_pid = broker.pid();
  handshake.token = kStandinToken;
  handshake.session_id = "0123456789ab";
  handshake.deadline = clock.now() + std::chrono::hours(1000);
  handshake.hello_timeout = std::chrono::hours(1);
  handshake.exchange_timeout = std::chrono::hours(1);
  int rounds = 1;
  handshake.broker_running = [&rounds] { return rounds-- > 0; };
  EXPECT_TRUE(std::holds_alternative<BrokerHandshakeTimedOut>(await_broker_hello(handshake, clock.steady())));
}

}  // namespace
}  // namespace quillmere::platform::elevation
