#include "platform/elevation/broker_handshake.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "base/log/log.h"
#include "platform/elevation/peer_check.h"
#include "platform/elevation/token.h"

namespace quillmere::platform::elevation {
namespace {

constexpr std::string_view kHandshakeLogTarget = "quillmere_platform::elevation";
constexpr auto kAcceptPollInterval = std::chrono::milliseconds(50);

bool set_socket_timeout(host::NativeDescriptor socket, int option, std::chrono::milliseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(socket, SOL_SOCKET, option, &value, sizeof(value)) == 0;
}

bool make_blocking(host::NativeDescriptor socket) {
  const int flags = ::fcntl(socket, F_GETFL);
  return flags >= 0 && ::fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

bool SocketLineTransport::send_some(std::string_view bytes, std::size_t& sent, std::uint32_t& error_code) {
  ssize_t result = 0;
  do {
    // A broker that went away must not end the application with SIGPIPE.
    result = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  } while (result < 0 && errno == EINTR);
  if (result <= 0) {
    error_code = static_cast<std::uint32_t>(result < 0 ? errno : EPIPE);
    return false;
  }
  sent = static_cast<std::size_t>(result);
  return true;
}

bool SocketLineTransport::receive_some(std::span<char> buffer, std::size_t& received, std::uint32_t& error_code) {
  ssize_t result = 0;
  do {
    result = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    error_code = static_cast<std::uint32_t>(errno);
    return false;
  }
  received = static_cast<std::size_t>(result);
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
    if (!make_blocking(connection.get()) ||
        !set_socket_timeout(connection.get(), SO_RCVTIMEO, handshake.hello_timeout) ||
        !set_socket_timeout(connection.get(), SO_SNDTIMEO, handshake.exchange_timeout)) {
      return BrokerHandshakeBroken{static_cast<std::uint32_t>(errno)};
    }
    auto transport = std::make_unique<SocketLineTransport>(std::move(connection));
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
    if (!set_socket_timeout(transport->socket(), SO_RCVTIMEO, handshake.exchange_timeout)) {
      return BrokerHandshakeBroken{static_cast<std::uint32_t>(errno)};
    }
    return BrokerConnection{std::move(transport), std::move(reader)};
  }
  return BrokerHandshakeTimedOut{};
}

}  // namespace quillmere::platform::elevation
