#include "platform/elevation/broker_handshake.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/log/log.h"
#include "platform/elevation/peer_check.h"
#include "platform/elevation/token.h"

namespace quillmere::platform::elevation {
namespace {

constexpr std::string_view kHandshakeLogTarget = "quillmere_platform::elevation";
constexpr auto kAcceptPollInterval = std::chrono::milliseconds(50);

bool make_blocking(host::NativeDescriptor socket) {
  const int flags = ::fcntl(socket, F_GETFL);
  return flags >= 0 && ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

bool SocketLineTransport::send_some(std::string_view bytes, std::size_t& sent, std::uint32_t& error_code) {
  const auto result = send_before(socket_.get(), bytes, clock_, socket_deadline(clock_, limits_.send));
  if (!result) {
    error_code = static_cast<std::uint32_t>(result.error());
    return false;
  }
  sent = *result;
  return true;
}

bool SocketLineTransport::receive_some(std::span<char> buffer, std::size_t& received, std::uint32_t& error_code) {
  const auto result = receive_before(socket_.get(), buffer, clock_, socket_deadline(clock_, limits_.receive));
  if (!result) {
    error_code = static_cast<std::uint32_t>(result.error());
    return false;
  }
  received = *result;
  return true;
}

BrokerHandshakeResult await_broker_hello(const BrokerHandshake& handshake, const host::MonotonicClock& now) {
  while (now() < handshake.deadline && handshake.broker_running()) {
    host::UniqueDescriptor connection(::accept4(handshake.listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        // A slice of real time on the listener, so a broker that connects is seen at once; the
        // deadline is the clock's to decide.
        pollfd entry{handshake.listener, POLLIN, 0};
        ::poll(&entry, 1, static_cast<int>(kAcceptPollInterval.count()));
        continue;
      }
      return BrokerHandshakeBroken{static_cast<std::uint32_t>(errno)};
    }
    // The token proves only that the sender read it; the connection must also
    // come from the process that was started.
    if (!verify_loopback_peer_process(connection.get(), handshake.broker_pid)) {
      base::log::warn(kHandshakeLogTarget, "windows_elevation_peer_rejected",
                      {{"session_id", handshake.session_id}, {"reason", "process_identity"}});
      continue;
    }
    if (!make_blocking(connection.get())) return BrokerHandshakeBroken{static_cast<std::uint32_t>(errno)};
    // The hello and every exchange after it wait on the session's clock, as the handshake's deadline does.
    auto transport = std::make_unique<SocketLineTransport>(
        std::move(connection), now, SocketLimits{.receive = handshake.hello_timeout, .send = handshake.exchange_timeout});
    auto reader = std::make_unique<LineReader>(*transport);
    ElevationResponse response;
    IoFailure failure;
    if (!read_elevation_response(*reader, response, failure)) continue;
    if (const auto* failed = std::get_if<BootstrapFailedResponse>(&response)) {
      return BrokerBootstrapFailed{failed->code};
    }
    const auto* hello = std::get_if<HelloResponse>(&response);
    if (hello == nullptr || hello->protocol != kProtocolLabel || !tokens_equal(handshake.token, hello->token)) {
      continue;
    }
    transport->limit_receives(handshake.exchange_timeout);
    return BrokerConnection{std::move(transport), std::move(reader)};
  }
  return BrokerHandshakeTimedOut{};
}

}  // namespace quillmere::platform::elevation
