#pragma once

// The application and its elevated broker talk over one loopback TCP
// connection, and each end must know that the other end is the process it
// started or was started by. A token alone proves only that the sender read it
// somewhere; these checks tie the connection to a process.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "platform/error/io_error.h"
#include "platform/host/descriptor.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::platform::elevation {

// How the far end of a connection was recognised as the expected process.
enum class PeerEvidence : std::uint8_t {
  // The expected process holds a descriptor of the connection's other end.
  ProcessDescriptor,
  // The expected process's descriptors could not be listed (an unprivileged
  // process looking at a root one); the other end's socket belongs to the
  // expected process's effective user. Weaker: any process of that user passes.
  OwnerUid,
};

// What the check needs to see of the host's processes. The /proc view is the
// real one; tests put in a view that hides descriptors.
class PeerProcessView {
 public:
  virtual ~PeerProcessView() = default;
  // Whether process `pid` holds the socket whose inode is `inode`. A process
  // that no longer exists holds nothing; descriptors that cannot be listed
  // are a PermissionDenied error.
  [[nodiscard]] virtual std::expected<bool, error::IoError> holds_socket(std::uint32_t pid,
                                                                         std::uint64_t inode) const = 0;
  [[nodiscard]] virtual std::expected<std::uint32_t, error::IoError> effective_uid(std::uint32_t pid) const = 0;
};

[[nodiscard]] const PeerProcessView& proc_peer_process_view();

// Succeeds when both ends of the connected TCP socket are IPv4 127.0.0.1 and
// the other end's socket belongs to `expected_pid`. Errors: the socket's own
// failure when an address cannot be read; PermissionDenied for any other
// address or another owner; InvalidData for a malformed kernel answer. Logs
// (as a warning) only when it had to fall back to the owner's uid.
[[nodiscard]] std::expected<PeerEvidence, error::IoError> verify_loopback_peer_process(
    host::NativeDescriptor socket, std::uint32_t expected_pid, const PeerProcessView& view = proc_peer_process_view());

// The check of verify_loopback_peer_process, tried again while the other end is held by no process
// (the far side has not accepted the connection yet) until `limit` has passed on `now`.
[[nodiscard]] std::expected<PeerEvidence, error::IoError> await_loopback_peer_process(host::NativeDescriptor socket,
                                                                                      std::uint32_t expected_pid,
                                                                                      std::chrono::milliseconds limit,
                                                                                      const host::MonotonicClock& now);

// The start time a process is known by: clock ticks after boot, as the kernel
// reports it. The application passes its own on the broker's command line.
[[nodiscard]] std::expected<std::uint64_t, error::IoError> own_process_start_time();

// Pins the calling application's process for the broker: a process descriptor
// (close-on-exec) through which the broker notices the caller's end. Refused
// with PermissionDenied when the process's start time is not
// `expected_start_time` (the id was reused), or, when `expected_executable` is
// given, when the process does not run that same file. Other failures carry the
// system's error.
[[nodiscard]] std::expected<host::UniqueDescriptor, error::IoError> open_elevation_caller_process(
    std::uint32_t pid, std::uint64_t expected_start_time,
    const std::optional<std::filesystem::path>& expected_executable = std::nullopt);

}  // namespace quillmere::platform::elevation
