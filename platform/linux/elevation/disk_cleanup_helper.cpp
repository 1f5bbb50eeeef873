#include "platform/elevation/disk_cleanup_helper.h"
#include "platform/elevation/helper_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "blake3.h"

#include <array>
#include <cerrno>
#include <limits>
#include <thread>

#include "base/log/log.h"
#include "base/text/decimal.h"
#include "platform/elevation/broker.h"
#include "platform/elevation/peer_check.h"
#include "platform/error/io_error.h"
#include "platform/elevation/socket_wait.h"
#include "platform/linux/processes/process_entries.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::platform::elevation {
namespace {

using error::MutationState;
using error::PlatformErrorCode;
namespace log = base::log;

constexpr std::size_t kDiskCleanupReadBufferStart = 1024;
constexpr auto kDiskCleanupEstimateLimit = std::chrono::seconds(900);
constexpr auto kDiskCleanupWaitingLogEvery = std::chrono::seconds(300);
// As long as the application waits for the message once it has accepted.
constexpr auto kDiskCleanupPeerWait = std::chrono::seconds(5);

error::PlatformError disk_cleanup_failure(PlatformErrorCode code, std::string_view text,
                                          MutationState state = MutationState::NotAttempted) {
  return error::make_platform_error(code, std::string(text), state);
}

// The event: a shared-memory object whose length turns non-zero when it is set.
std::string disk_cleanup_shm_name(std::string_view token) {
  return std::string("/").append(disk_cleanup_event_name(token));
}

class LinuxDiskCleanupHelperCancellation final : public DiskCleanupHelperCancellation {
 public:
  LinuxDiskCleanupHelperCancellation(host::UniqueDescriptor event, host::UniqueDescriptor parent)
      : event_(std::move(event)), parent_(std::move(parent)) {}
  [[nodiscard]] bool requested() const override {
    struct stat status {};
    if (::fstat(event_.get(), &status) != 0 || status.st_size > 0) return true;
    pollfd entry{parent_.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, 0);
    return ready != 0;
  }

 private:
  host::UniqueDescriptor event_;
  host::UniqueDescriptor parent_;
};

// Each read and write of the channel waits this long for the peer, on the clock of its end.
constexpr std::chrono::milliseconds kDiskCleanupChannelLimit = std::chrono::seconds(5);

std::expected<std::string, error::PlatformError> read_disk_cleanup_connection(host::NativeDescriptor connection,
                                                                              const host::MonotonicClock& now) {
  std::string bytes;
  bytes.reserve(kDiskCleanupReadBufferStart);
  std::array<char, 4096> chunk{};
  while (bytes.size() <= kDiskCleanupMessageLimit) {
    const auto want = std::min(chunk.size(), kDiskCleanupMessageLimit + 1 - bytes.size());
    const auto got = receive_before(connection, std::span<char>(chunk.data(), want), now,
                                    socket_deadline(now, kDiskCleanupChannelLimit));
    if (!got) return std::unexpected(error::platform_error_from_errno("read disk cleanup helper response", got.error()));
    if (*got == 0) break;
    bytes.append(chunk.data(), *got);
  }
  return bytes;
}

struct DiskCleanupListener {
  host::UniqueDescriptor socket;
  std::uint16_t port = 0;
};

std::expected<DiskCleanupListener, error::PlatformError> open_disk_cleanup_listener() {
  DiskCleanupListener listener{host::UniqueDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), 0};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!listener.socket || ::bind(listener.socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener.socket.get(), 8) != 0) {
    return std::unexpected(error::platform_error_from_errno("bind disk cleanup helper response channel", errno));
  }
  const int flags = ::fcntl(listener.socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(error::platform_error_from_errno("configure disk cleanup helper response channel", errno));
  }
  socklen_t length = sizeof(address);
  if (::getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(error::platform_error_from_errno("resolve disk cleanup helper response channel", errno));
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

struct DiskCleanupEvent {
  std::string name;
  host::UniqueDescriptor descriptor;
  ~DiskCleanupEvent() {
    if (descriptor) ::shm_unlink(name.c_str());
  }
  [[nodiscard]] bool signal() const { return ::ftruncate(descriptor.get(), 1) == 0; }
};

// A process id names whoever holds it now: the application may have ended and
// its id gone to another process before the helper pinned it. The helper runs
// under the broker the application started, so the id is trusted only while it
// is the helper's parent or the broker's parent, checked after the pin: a live
// ancestor cannot have been replaced.
bool disk_cleanup_parent_is_ancestor(std::uint32_t parent_pid) {
  if (parent_pid == static_cast<std::uint32_t>(::getpid())) return true;
  const auto up = static_cast<std::uint32_t>(::getppid());
  if (up == parent_pid) return true;
  const auto stat = linux::processes::read_process_stat(up);
  // Still the same parent after the read: the text was that live process's.
  return stat && stat->parent_pid == parent_pid && static_cast<std::uint32_t>(::getppid()) == up;
}

enum class DiskCleanupAccept : std::uint8_t { nothing, connection, failed };

// One pending connection of the launched helper; connections of other
// processes are closed and counted, so junk queued first cannot decide the run.
std::pair<DiskCleanupAccept, host::UniqueDescriptor> accept_disk_cleanup_connection(host::NativeDescriptor listener,
                                                                                    std::uint32_t helper_pid,
                                                                                    std::uint32_t& rejected) {
  for (;;) {
    host::UniqueDescriptor connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        return {DiskCleanupAccept::nothing, host::UniqueDescriptor()};
      }
      return {DiskCleanupAccept::failed, host::UniqueDescriptor()};
    }
    if (!verify_loopback_peer_process(connection.get(), helper_pid)) {
      if (rejected != std::numeric_limits<std::uint32_t>::max()) ++rejected;
      continue;
    }
    const int flags = ::fcntl(connection.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK);
    return {DiskCleanupAccept::connection, std::move(connection)};
  }
}

}  // namespace

std::string disk_cleanup_event_name(std::string_view token) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  constexpr std::string_view kDomain = "quillmere disk cleanup event\n";
  blake3_hasher_update(&hasher, kDomain.data(), kDomain.size());
  blake3_hasher_update(&hasher, token.data(), token.size());
  std::array<unsigned char, 16> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "Quillmere-DiskCleanup-";
  for (const unsigned char byte : digest) {
    name.push_back(kHex[byte >> 4]);
    name.push_back(kHex[byte & 0x0F]);
  }
  return name;
}

std::expected<DiskCleanupHelperArguments, error::PlatformError> parse_disk_cleanup_helper_arguments(
    std::span<const std::string> arguments, std::string_view token_line) {
  const auto refuse = [](std::string_view text) {
    return std::unexpected(disk_cleanup_failure(PlatformErrorCode::InvalidData, text));
  };
  if (arguments.size() != 5) return refuse("disk cleanup helper argument count is invalid");
  DiskCleanupHelperArguments parsed;
  if (arguments[2] == "estimate") {
    parsed.action = DiskCleanupHelperAction::estimate;
  } else if (arguments[2] == "execute") {
    parsed.action = DiskCleanupHelperAction::execute;
  } else {
    return refuse("disk cleanup helper action is invalid");
  }
  const auto port = base::text::parse_unsigned_decimal<std::uint16_t>(arguments[3]);
  if (!port || *port == 0) return refuse("disk cleanup helper response port is invalid");
  parsed.port = *port;
  bool token_valid = token_line.size() == 64;
  for (const char c : token_line) {
    token_valid = token_valid && std::isxdigit(static_cast<unsigned char>(c)) != 0;
  }
  if (!token_valid) return refuse("disk cleanup helper response token is invalid");
  parsed.token = std::string(token_line);
  const auto parent = base::text::parse_unsigned_decimal<std::uint32_t>(arguments[4]);
  if (!parent || *parent == 0) return refuse("disk cleanup helper parent process identifier is invalid");
  parsed.parent_pid = *parent;
  return parsed;
}

std::expected<std::shared_ptr<DiskCleanupHelperCancellation>, error::PlatformError>
open_disk_cleanup_helper_cancellation(std::string_view token, std::uint32_t parent_pid) {
  host::UniqueDescriptor event(::shm_open(disk_cleanup_shm_name(token).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!event)
    return std::unexpected(
        disk_cleanup_failure(PlatformErrorCode::OperationFailed, "open disk cleanup helper cancellation event failed"));
  host::UniqueDescriptor parent(static_cast<int>(::syscall(SYS_pidfd_open, parent_pid, 0)));
  if (!parent || !disk_cleanup_parent_is_ancestor(parent_pid))
    return std::unexpected(
        disk_cleanup_failure(PlatformErrorCode::OperationFailed, "open disk cleanup helper parent process failed"));
  return std::make_shared<LinuxDiskCleanupHelperCancellation>(std::move(event), std::move(parent));
}

bool disk_cleanup_helper_is_elevated() { return ::geteuid() == 0; }

std::expected<void, error::PlatformError> send_disk_cleanup_helper_response(std::uint16_t port,
                                                                            std::uint32_t parent_pid,
                                                                            const DiskCleanupHelperResponse& response,
                                                                            const host::MonotonicClock& now) {
  auto bytes = serialize_disk_cleanup_helper_response(response);
  if (!bytes) return std::unexpected(bytes.error());
  host::UniqueDescriptor connection(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (!connection || ::connect(connection.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    return std::unexpected(error::platform_error_from_errno("connect disk cleanup helper response channel", errno));
  }
  // The application's end of the connection is held once it accepted it, which it does within one
  // pass of its wait; until then no process holds it.
  if (auto verified = await_loopback_peer_process(connection.get(), parent_pid, kDiskCleanupPeerWait, now); !verified) {
    return std::unexpected(
        error::platform_error_from_io("verify disk cleanup helper response channel", verified.error()));
  }
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const auto written =
        send_before(connection.get(), rest, now, socket_deadline(now, kDiskCleanupChannelLimit));
    if (!written)
      return std::unexpected(error::platform_error_from_errno("write disk cleanup helper response", written.error()));
    rest.remove_prefix(*written);
  }
  // The application reads a connection only while its sender still holds it,
  // so the message ends with a half-close and the socket stays open until the
  // application has read it and closed its end (or five seconds of the helper's clock pass).
  (void)::shutdown(connection.get(), SHUT_WR);
  const auto drain_deadline = socket_deadline(now, kDiskCleanupChannelLimit);
  char drained = 0;
  while (receive_before(connection.get(), std::span<char>(&drained, 1), now, drain_deadline).value_or(0) > 0) {
  }
  return {};
}

std::expected<DiskCleanupHelperPayload, error::PlatformError> run_elevated_disk_cleanup_helper(
    DiskCleanupHelperAction action, const std::function<bool()>& cancellation,
    const DiskCleanupHelperRunServices& services) {
  const bool execute = action == DiskCleanupHelperAction::execute;
  const std::string_view action_name = execute ? "execute" : "estimate";
  auto listener = open_disk_cleanup_listener();
  if (!listener) return std::unexpected(listener.error());
  auto token = make_session_token();
  if (!token)
    return std::unexpected(
        disk_cleanup_failure(PlatformErrorCode::OperationFailed, "create disk cleanup helper response token failed"));
  DiskCleanupEvent event{disk_cleanup_shm_name(*token), {}};
  event.descriptor =
      host::UniqueDescriptor(::shm_open(event.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!event.descriptor) {
    return std::unexpected(disk_cleanup_failure(PlatformErrorCode::OperationFailed,
                                                "create disk cleanup helper cancellation event failed"));
  }
  log::info(kDiskCleanupLogTarget, "windows_disk_cleanup_elevation_requested", {{"action", action_name}});
  const LaunchRequest request{
      DiskCleanupLaunch{execute, listener->port, *token, static_cast<std::uint32_t>(::getpid())}};
  // Whatever the helper did, it answers only on the channel: the loop below is all the collecting.
  const auto collect =
      [&](ElevatedHelperProcess& helper) -> std::expected<DiskCleanupHelperPayload, error::PlatformError> {
    const auto& now = helper.now;
    const auto start = now();
    bool cancellation_signalled = false;
    std::uint32_t rejected = 0;
    auto next_waiting_log = platform::host::MonotonicTime::duration(kDiskCleanupWaitingLogEvery);
    const auto read_response =
        [&](host::UniqueDescriptor connection) -> std::expected<DiskCleanupHelperPayload, error::PlatformError> {
      auto bytes = read_disk_cleanup_connection(connection.get(), now);
      connection.reset();
      if (!bytes) return std::unexpected(bytes.error());
      auto response = read_disk_cleanup_helper_response(*bytes, *token);
      if (!response) return std::unexpected(response.error());
      return response->payload;
    };
    std::expected<DiskCleanupHelperPayload, error::PlatformError> outcome = std::unexpected(
        disk_cleanup_failure(PlatformErrorCode::OperationFailed, "disk cleanup helper exited without a response"));
    for (;;) {
      auto [accepted, connection] = accept_disk_cleanup_connection(listener->socket.get(), helper.process_id, rejected);
      if (accepted == DiskCleanupAccept::failed) {
        outcome = std::unexpected(error::platform_error_from_errno("accept disk cleanup helper response", errno));
        break;
      }
      if (accepted == DiskCleanupAccept::connection) {
        auto read = read_response(std::move(connection));
        if (read) {
          outcome = std::move(read);
          break;
        }
        if (rejected != std::numeric_limits<std::uint32_t>::max()) ++rejected;
      }
      const auto looked = now();
      const auto elapsed = looked - start;
      if (!execute && elapsed >= kDiskCleanupEstimateLimit) {
        outcome = event.signal()
                      ? std::unexpected(disk_cleanup_failure(PlatformErrorCode::OperationFailed,
                                                             "disk cleanup helper response timed out"))
                      : std::unexpected(disk_cleanup_failure(PlatformErrorCode::OperationFailed,
                                                             "signal disk cleanup helper cancellation failed"));
        break;
      }
      if (!cancellation_signalled && cancellation && cancellation()) {
        if (!event.signal()) {
          outcome = std::unexpected(disk_cleanup_failure(PlatformErrorCode::OperationFailed,
                                                         "signal disk cleanup helper cancellation failed"));
          break;
        }
        cancellation_signalled = true;
        log::info(kDiskCleanupLogTarget, "windows_disk_cleanup_elevation_cancellation_requested",
                  {{"action", action_name}, {"elapsed_ms", host::elapsed_ms(start, looked)}});
      }
      if (execute && elapsed >= next_waiting_log) {
        log::info(kDiskCleanupLogTarget, "windows_disk_cleanup_elevation_waiting",
                  {{"action", action_name}, {"helper_running", true}, {"elapsed_ms", host::elapsed_ms(start, looked)}});
        next_waiting_log += kDiskCleanupWaitingLogEvery;
      }
      pollfd ended{helper.process.get(), POLLIN, 0};
      const int ready = ::poll(&ended, 1, static_cast<int>(services.process_wait.count()));
      if (ready < 0 && errno != EINTR) {
        outcome = std::unexpected(
            disk_cleanup_failure(PlatformErrorCode::OperationFailed, "disk cleanup helper process wait failed"));
        break;
      }
      if (ready <= 0) continue;
      // The helper has ended: whatever of its own it queued decides the run.
      auto [last, last_connection] =
          accept_disk_cleanup_connection(listener->socket.get(), helper.process_id, rejected);
      if (last == DiskCleanupAccept::connection) {
        outcome = read_response(std::move(last_connection));
      } else if (last == DiskCleanupAccept::failed) {
        outcome =
            std::unexpected(error::platform_error_from_errno("accept completed disk cleanup helper response", errno));
      }
      break;
    }
    if (execute && !outcome) outcome.error().mutation_state = MutationState::MayHaveChanged;
    const bool response_ok = outcome && !std::holds_alternative<DiskCleanupHelperFailure>(*outcome);
    log::info(kDiskCleanupLogTarget, "windows_disk_cleanup_elevation_finished",
              {{"action", action_name},
               {"response_ok", response_ok},
               {"cancellation_signalled", cancellation_signalled},
               {"helper_exit_code", -1},
               {"rejected_connection_count", rejected},
               {"elapsed_ms", host::elapsed_ms(now, start)}});
    return outcome;
  };
  return run_elevated_helper<DiskCleanupHelperPayload, error::PlatformError>(services.launch,
                                                                             {request, helper_launch_failure, collect});
}

}  // namespace quillmere::platform::elevation
