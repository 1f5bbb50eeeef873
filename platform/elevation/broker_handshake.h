#pragma once

// The client's side of a broker's start: the broker connects back to a
// loopback listener and proves itself with the session token. Until a
// connection both comes from the started broker process and returns the token,
// it is closed and the wait goes on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>

#include "platform/elevation/protocol.h"
#include "platform/elevation/socket_wait.h"
#include "platform/host/descriptor.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::platform::elevation {

// How long one send and one receive of a transport may wait for the peer, on the transport's clock;
// kNoSocketLimit waits as long as the peer keeps the connection.
struct SocketLimits {
  std::chrono::milliseconds receive;
  std::chrono::milliseconds send;
};

// The line protocol over one connected TCP socket, which it owns. Each send and receive waits for
// the socket on the clock it is handed (socket_wait.h): a peer that says nothing ends the call with
// EAGAIN once the clock has passed the limit.
class SocketLineTransport final : public LineTransport {
 public:
  SocketLineTransport(host::UniqueDescriptor socket, host::MonotonicClock clock, SocketLimits limits)
      : socket_(std::move(socket)), clock_(std::move(clock)), limits_(limits) {}
  bool send_some(std::string_view bytes, std::size_t& sent, std::uint32_t& error_code) override;
  bool receive_some(std::span<char> buffer, std::size_t& received, std::uint32_t& error_code) override;
  [[nodiscard]] host::NativeDescriptor socket() const noexcept { return socket_.get(); }
  // The limit of each receive from now on.
  void limit_receives(std::chrono::milliseconds limit) noexcept { limits_.receive = limit; }

 private:

  host::UniqueDescriptor socket_;
  host::MonotonicClock clock_;
  SocketLimits limits_;
};

// The authenticated connection; the reader keeps bytes read past a line.
struct BrokerConnection {
  std::unique_ptr<SocketLineTransport> transport;
  std::unique_ptr<LineReader> reader;
};

// The broker answered "bootstrapFailed" with its code.
struct BrokerBootstrapFailed {
  std::uint32_t code = 0;
};
// No valid "hello" before the deadline or before the broker ended.
struct BrokerHandshakeTimedOut {};
// The listener or a connection failed in a way waiting cannot mend.
struct BrokerHandshakeBroken {
  std::uint32_t code = 0;
};

using BrokerHandshakeResult =
    std::variant<BrokerConnection, BrokerBootstrapFailed, BrokerHandshakeTimedOut, BrokerHandshakeBroken>;

struct BrokerHandshake {
  host::NativeDescriptor listener = host::kNoDescriptor;  // non-blocking, bound to 127.0.0.1
  std::uint32_t broker_pid = 0;
  std::string_view token;
  std::string_view session_id;  // names the session in the log
  host::MonotonicTime deadline;
  std::function<bool()> broker_running;
  std::chrono::milliseconds hello_timeout{2000};
  std::chrono::milliseconds exchange_timeout{30000};
};

// The deadline is read on `now`, the session's clock.
[[nodiscard]] BrokerHandshakeResult await_broker_hello(const BrokerHandshake& handshake,
                                                       const host::MonotonicClock& now);

}  // namespace quillmere::platform::elevation
