#include "platform/elevation/socket_wait.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/host/clock.h"

namespace quillmere::platform::elevation {
namespace {

bool would_block(int error_number) { return error_number == EAGAIN || error_number == EWOULDBLOCK; }

// Whether the socket became ready for `events` (or failed, which the call that follows reads)
// before the clock reached `deadline`.
bool wait_ready(host::NativeDescriptor socket, short events, const host::MonotonicClock& clock,
                host::MonotonicTime deadline) {
  bool ready = false;
  (void)host::wait_in_slices(clock, deadline, [&] { return ready; }, [&](std::chrono::nanoseconds slice) {
    pollfd entry{socket, events, 0};
    const int polled = ::poll(&entry, 1, host::poll_ms(slice));
    ready = polled > 0 || (polled < 0 && errno != EINTR);
  });
  return ready;
}

}  // namespace

host::MonotonicTime socket_deadline(const host::MonotonicClock& clock, std::chrono::milliseconds limit) {
  const auto now = clock();
  if (limit >= std::chrono::duration_cast<std::chrono::milliseconds>(host::MonotonicTime::max() - now)) {
    return host::MonotonicTime::max();
  }
  return now + limit;
}

std::expected<std::size_t, int> receive_before(host::NativeDescriptor socket, std::span<char> buffer,
                                               const host::MonotonicClock& clock, host::MonotonicTime deadline) {
  for (;;) {
    const ssize_t got = ::recv(socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    const int error_number = errno;
    if (error_number == EINTR) continue;
    if (!would_block(error_number)) return std::unexpected(error_number);
    if (!wait_ready(socket, POLLIN, clock, deadline)) return std::unexpected(EAGAIN);
  }
}

std::expected<std::size_t, int> send_before(host::NativeDescriptor socket, std::string_view bytes,
                                            const host::MonotonicClock& clock, host::MonotonicTime deadline) {
  for (;;) {
    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) return static_cast<std::size_t>(sent);
    if (sent == 0) return std::unexpected(EPIPE);
    const int error_number = errno;
    if (error_number == EINTR) continue;
    if (!would_block(error_number)) return std::unexpected(error_number);
    if (!wait_ready(socket, POLLOUT, clock, deadline)) return std::unexpected(EAGAIN);
  }
}

}  // namespace quillmere::platform::elevation
