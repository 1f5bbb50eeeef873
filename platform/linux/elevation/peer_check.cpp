#include "platform/elevation/peer_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "platform/linux/processes/process_entries.h"
#include "platform/linux/processes/proc_text.h"

namespace quillmere::platform::elevation {
namespace {

namespace fs = std::filesystem;
using error::IoError;
using error::IoErrorKind;

constexpr std::string_view kPeerLogTarget = "quillmere_platform::elevation";
constexpr auto kPeerLookInterval = std::chrono::milliseconds(10);

IoError peer_refused(std::string message) { return IoError::custom(IoErrorKind::PermissionDenied, std::move(message)); }

// 127.0.0.1 exactly; no other 127.x.y.z and no IPv6 address counts.
bool is_loopback_v4(const sockaddr_storage& address) {
  if (address.ss_family != AF_INET) return false;
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
  return v4.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

struct PeerSocket {
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;
};

// Asks the kernel's socket diagnostics for the one TCP socket whose local end
// is `local` and whose remote end is `remote` (both IPv4, network order).
std::expected<PeerSocket, IoError> find_tcp_socket(const sockaddr_in& local, const sockaddr_in& remote) {
  host::UniqueDescriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::unexpected(IoError::from_errno(errno));

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof(query);
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0U;
  query.request.id.idiag_sport = local.sin_port;
  query.request.id.idiag_dport = remote.sin_port;
  query.request.id.idiag_src[0] = local.sin_addr.s_addr;
  query.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &query, sizeof(query), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
    return std::unexpected(IoError::from_errno(errno));
  }

  // One exact lookup answers with one message; a bounded buffer suffices.
  alignas(nlmsghdr) std::array<char, 8192> answer{};
  ssize_t received = 0;
  do {
    received = ::recv(diag.get(), answer.data(), answer.size(), 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return std::unexpected(IoError::from_errno(errno));

  const auto* message = reinterpret_cast<const nlmsghdr*>(answer.data());
  // NLMSG_OK spelled out: the macro compares the header's unsigned length with a signed one.
  const auto length = static_cast<std::size_t>(received);
  if (length < sizeof(nlmsghdr) || message->nlmsg_len < sizeof(nlmsghdr) || message->nlmsg_len > length) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "short socket diagnostics answer"));
  }
  if (message->nlmsg_type == NLMSG_ERROR) {
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
      return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "short socket diagnostics error"));
    }
    const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
    // No such socket: the other end is gone or was never on this host.
    if (failure->error == -ENOENT) return std::unexpected(peer_refused("the other end's socket was not found"));
    return std::unexpected(IoError::from_errno(-failure->error));
  }
  if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "unexpected socket diagnostics answer"));
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
  // The kernel matched on exactly these ends; a different answer is not trusted.
  if (found->idiag_family != AF_INET || found->id.idiag_sport != local.sin_port ||
      found->id.idiag_dport != remote.sin_port || found->id.idiag_src[0] != local.sin_addr.s_addr ||
      found->id.idiag_dst[0] != remote.sin_addr.s_addr) {
    return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "socket diagnostics answered another socket"));
  }
  return PeerSocket{found->idiag_inode, found->idiag_uid};
}

class ProcPeerProcessView final : public PeerProcessView {
 public:
  std::expected<bool, IoError> holds_socket(std::uint32_t pid, std::uint64_t inode) const override {
    const auto held = linux::processes::process_holds_socket(pid, inode);
    if (!held) return std::unexpected(IoError::from_errno(held.error()));
    return *held;
  }

  std::expected<std::uint32_t, IoError> effective_uid(std::uint32_t pid) const override {
    const auto status = linux::processes::read_process_status(pid);
    if (!status) return std::unexpected(IoError::from_errno(ESRCH));
    std::string_view text = *status;
    const auto start = text.find("\nUid:");
    if (start == std::string_view::npos) {
      return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "process status without Uid"));
    }
    const auto line = text.substr(start + 5, text.find('\n', start + 1) - (start + 5));
    const auto fields = linux::processes::split_fields(line, " \t");
    // Real, effective, saved, file system: the socket carries the effective one.
    const auto uid = fields.size() >= 2 ? linux::processes::parse_decimal<std::uint32_t>(fields[1]) : std::nullopt;
    if (!uid) return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "process status with a malformed Uid"));
    return *uid;
  }
};

std::expected<std::uint64_t, IoError> read_start_time(std::uint32_t pid) {
  const auto stat = linux::processes::read_process_stat(pid);
  if (!stat) {
    if (stat.error() == linux::processes::ProcessEntryFailure::Unreadable) {
      return std::unexpected(IoError::from_errno(ESRCH));
    }
    return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "unreadable process stat"));
  }
  return stat->start_time;
}

}  // namespace

const PeerProcessView& proc_peer_process_view() {
  static const ProcPeerProcessView view;
  return view;
}

std::expected<PeerEvidence, IoError> verify_loopback_peer_process(host::NativeDescriptor socket,
                                                                  std::uint32_t expected_pid,
                                                                  const PeerProcessView& view) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t local_length = sizeof(local);
  socklen_t remote_length = sizeof(remote);
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  if (::getpeername(socket, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  if (!is_loopback_v4(local) || !is_loopback_v4(remote)) {
    return std::unexpected(peer_refused("the connection is not between two 127.0.0.1 ends"));
  }
  int type = 0;
  socklen_t type_length = sizeof(type);
  if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, &type, &type_length) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  if (type != SOCK_STREAM) return std::unexpected(peer_refused("the connection is not a TCP stream"));

  // The other end's socket sees our remote end as its local one.
  const auto peer =
      find_tcp_socket(reinterpret_cast<const sockaddr_in&>(remote), reinterpret_cast<const sockaddr_in&>(local));
  if (!peer) return std::unexpected(peer.error());

  const auto held = view.holds_socket(expected_pid, peer->inode);
  if (held) {
    if (*held) return PeerEvidence::ProcessDescriptor;
    return std::unexpected(peer_refused("the expected process does not hold the other end"));
  }
  if (held.error().kind != IoErrorKind::PermissionDenied) return std::unexpected(held.error());

  const auto uid = view.effective_uid(expected_pid);
  if (!uid) return std::unexpected(uid.error());
  if (*uid != peer->uid) return std::unexpected(peer_refused("the other end belongs to another user"));
  base::log::warn(kPeerLogTarget, "elevation_peer_checked_by_owner_uid",
                  {{"pid", expected_pid}, {"uid", *uid}, {"reason", "descriptors_not_visible"}});
  return PeerEvidence::OwnerUid;
}

std::expected<PeerEvidence, IoError> await_loopback_peer_process(host::NativeDescriptor socket,
                                                                 std::uint32_t expected_pid,
                                                                 std::chrono::milliseconds limit,
                                                                 const host::MonotonicClock& now) {
  const auto deadline = now() + limit;
  for (;;) {
    auto verified = verify_loopback_peer_process(socket, expected_pid);
    if (verified || verified.error().kind != error::IoErrorKind::PermissionDenied || now() >= deadline) {
      return verified;
    }
    // Nothing on the socket tells when the far side takes the connection, so it is looked at again
    // after a short slice of real time; whether the wait is over is the clock's to say. A socket
    // that fails or hangs up meanwhile will never be held: its last look is the answer.
    pollfd entry{socket, 0, 0};
    if (::poll(&entry, 1, static_cast<int>(kPeerLookInterval.count())) > 0) {
      return verify_loopback_peer_process(socket, expected_pid);
    }
  }
}

std::expected<std::uint64_t, IoError> own_process_start_time() {
  return read_start_time(static_cast<std::uint32_t>(::getpid()));
}

std::expected<host::UniqueDescriptor, IoError> open_elevation_caller_process(
    std::uint32_t pid, std::uint64_t expected_start_time, const std::optional<fs::path>& expected_executable) {
  host::UniqueDescriptor process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!process) return std::unexpected(IoError::from_errno(errno));
  // The descriptor pins whatever held the id when it was opened. A start time
  // read afterwards that matches proves it was the caller: had the caller ended
  // before the open, nothing with its start time could be found now.
  const auto start_time = read_start_time(pid);
  if (!start_time) return std::unexpected(start_time.error());
  if (*start_time != expected_start_time) {
    return std::unexpected(peer_refused("the process id now names another process"));
  }
  if (expected_executable) {
    const auto running = linux::processes::process_executable_file(pid);
    if (!running) return std::unexpected(IoError::from_errno(running.error()));
    struct stat expected {};
    if (::stat(expected_executable->c_str(), &expected) != 0) return std::unexpected(IoError::from_errno(errno));
    if (running->device != static_cast<std::uint64_t>(expected.st_dev) ||
        running->inode != static_cast<std::uint64_t>(expected.st_ino)) {
      return std::unexpected(peer_refused("the process runs another program"));
    }
  }
  return process;
}

}  // namespace quillmere::platform::elevation
