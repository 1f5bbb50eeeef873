#pragma once

// The application's end of a privileged helper's own channel (maintenance,
// disk cleanup): the helper connects back to a loopback listener. A token alone
// proves only that the sender read it somewhere, so a connection is taken only
// from the process the broker launched; any other is closed and the wait goes on.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>

#include "platform/host/descriptor.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::platform::elevation {

struct HelperChannelWait {
  host::NativeDescriptor listener = host::kNoDescriptor;  // non-blocking, bound to 127.0.0.1
  std::uint32_t helper_pid = 0;
  host::MonotonicTime deadline;
  // False once the helper has ended: nobody else is waited for.
  std::function<bool()> helper_running;
};

struct HelperChannelFailure {
  enum class Kind : std::uint8_t {
    // The deadline passed or the helper ended without a connection of its own.
    NoConnection,
    // The listener failed in a way waiting cannot mend.
    ListenerFailed,
  };
  Kind kind = Kind::NoConnection;
  // The system's error number of a failed listener.
  int error_number = 0;
};

// The first connection from the helper process (blocking, close-on-exec).
// Connections from other processes, and one that cannot be made blocking, are
// closed and counted in `rejected`. The deadline is read on `now`, the helper's
// clock (ElevatedHelperProcess::now).
[[nodiscard]] std::expected<host::UniqueDescriptor, HelperChannelFailure> accept_helper_connection(
    const HelperChannelWait& wait, const host::MonotonicClock& now, std::uint32_t& rejected);

}  // namespace quillmere::platform::elevation
