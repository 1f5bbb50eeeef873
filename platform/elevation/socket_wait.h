#pragma once

// A socket's sends and receives bounded on the program's clock. Each waits for the socket in slices
// of real time (wait_in_slices), then asks the clock again: only the clock says when the peer took
// too long, never a time-out of the kernel's (SO_RCVTIMEO, SO_SNDTIMEO), which a test's clock
// cannot move and which runs beside the deadline the program keeps on its own clock.

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "platform/host/descriptor.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::platform::elevation {

// A limit that waits as long as the peer keeps the connection.
inline constexpr std::chrono::milliseconds kNoSocketLimit = std::chrono::milliseconds::max();

// `limit` after the clock's now; the clock's end for a limit past it.
[[nodiscard]] host::MonotonicTime socket_deadline(const host::MonotonicClock& clock, std::chrono::milliseconds limit);

// What the peer sent, at most `buffer`'s size (0 bytes: it closed its end), waiting for it until
// `deadline` on `clock`. The system's error number when the receive fails, EAGAIN when the deadline
// came first.
[[nodiscard]] std::expected<std::size_t, int> receive_before(host::NativeDescriptor socket, std::span<char> buffer,
                                                             const host::MonotonicClock& clock,
                                                             host::MonotonicTime deadline);

// How much of `bytes` went out (at least one byte), waiting for room until `deadline` on `clock`; a
// peer that went away is EPIPE, never SIGPIPE. The system's error number when the send fails, EAGAIN
// when the deadline came first.
[[nodiscard]] std::expected<std::size_t, int> send_before(host::NativeDescriptor socket, std::string_view bytes,
                                                          const host::MonotonicClock& clock,
                                                          host::MonotonicTime deadline);

}  // namespace quillmere::platform::elevation
