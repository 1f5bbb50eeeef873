#include "platform/elevation/helper_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <limits>

#include "base/log/log.h"
#include "platform/elevation/peer_check.h"

namespace quillmere::platform::elevation {
namespace {

constexpr auto kHelperChannelPoll = std::chrono::milliseconds(50);

}  // namespace

std::expected<host::UniqueDescriptor, HelperChannelFailure> accept_helper_connection(const HelperChannelWait& wait,
                                                                                     const host::MonotonicClock& now,
                                                                                     std::uint32_t& rejected) {
  const auto reject = [&rejected] {
    if (rejected != std::numeric_limits<std::uint32_t>::max()) ++rejected;
  };
  while (now() < wait.deadline && wait.helper_running()) {
    host::UniqueDescriptor connection(::accept4(wait.listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        pollfd entry{wait.listener, POLLIN, 0};
        ::poll(&entry, 1, static_cast<int>(kHelperChannelPoll.count()));
        continue;
      }
      return std::unexpected(HelperChannelFailure{HelperChannelFailure::Kind::ListenerFailed, errno});
    }
    if (!verify_loopback_peer_process(connection.get(), wait.helper_pid)) {
      reject();
      base::log::warn("quillmere_platform::elevation", "elevated_helper_peer_rejected",
                      {{"helper_pid", wait.helper_pid}, {"reason", "process_identity"}});
      continue;
    }
    // A connection that cannot be set up is the helper's loss, not the listener's: the wait goes on.
    const int flags = ::fcntl(connection.get(), F_GETFL);
    if (flags < 0 || ::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      reject();
      continue;
    }
    return connection;
  }
  return std::unexpected(HelperChannelFailure{});
}

}  // namespace quillmere::platform::elevation
