#include "platform/elevation/peer_check.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/log.h"
#include "platform/linux/elevation/loopback_test_support.h"
#include "test_support/log_capture.h"

namespace quillmere::platform::elevation {
namespace {

using error::IoErrorKind;
using host::UniqueDescriptor;

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

using connection_fixtures::listen_on;

UniqueDescriptor connect_to(const sockaddr_in& address) {
  UniqueDescriptor client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  return client;
}

UniqueDescriptor accept_one(const connection_fixtures::TestListener& listener) {
  return UniqueDescriptor(::accept4(listener.socket.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

using connection_fixtures::ConnectingChild;

TEST(LoopbackPeerCheck, FindsTheProcessHoldingTheOtherEnd) {
  const auto listener = listen_on("127.0.0.1");

  // Both ends in this process: each end's check finds the other end here.
  const auto client = connect_to(listener.address);
  const auto accepted = accept_one(listener);
  EXPECT_EQ(verify_loopback_peer_process(accepted.get(), own_pid()), PeerEvidence::ProcessDescriptor);
  EXPECT_EQ(verify_loopback_peer_process(client.get(), own_pid()), PeerEvidence::ProcessDescriptor);

  // The other end in a child: the child passes, this process (which holds
  // only the accepted end) and another live process do not.
  const ConnectingChild child(listener.address);
  ASSERT_TRUE(child.ready());
  const auto from_child = accept_one(listener);
  ASSERT_TRUE(from_child);
  EXPECT_EQ(verify_loopback_peer_process(from_child.get(), child.pid()), PeerEvidence::ProcessDescriptor);
  for (const auto other : {own_pid(), static_cast<std::uint32_t>(::getppid())}) {
    const auto refused = verify_loopback_peer_process(from_child.get(), other);
    ASSERT_FALSE(refused) << other;
    EXPECT_EQ(refused.error().kind, IoErrorKind::PermissionDenied) << refused.error().message;
  }
}

TEST(LoopbackPeerCheck, RefusesEveryConnectionThatIsNotBetweenTwo127001Ends) {
  // Another loopback address counts as little as a foreign one.
  const auto listener = listen_on("127.0.0.2");
  const auto client = connect_to(listener.address);
  const auto accepted = accept_one(listener);
  for (const auto socket : {client.get(), accepted.get()}) {
    const auto refused = verify_loopback_peer_process(socket, own_pid());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoErrorKind::PermissionDenied);
  }

  UniqueDescriptor v6_listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  socklen_t length = sizeof(v6);
  if (v6_listener && ::bind(v6_listener.get(), reinterpret_cast<sockaddr*>(&v6), sizeof(v6)) == 0) {
    ::getsockname(v6_listener.get(), reinterpret_cast<sockaddr*>(&v6), &length);
    ASSERT_EQ(::listen(v6_listener.get(), 1), 0);
    UniqueDescriptor v6_client(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(v6_client.get(), reinterpret_cast<sockaddr*>(&v6), sizeof(v6)), 0);
    const auto refused = verify_loopback_peer_process(v6_client.get(), own_pid());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoErrorKind::PermissionDenied);
  }

  // An unconnected socket: the failure to read the remote address comes back as it is.
  UniqueDescriptor unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto failed = verify_loopback_peer_process(unconnected.get(), own_pid());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().os_code, ENOTCONN);
}

// Descriptors that cannot be listed, as a root process's are to an unprivileged one.
class HiddenDescriptorsView final : public PeerProcessView {
 public:
  explicit HiddenDescriptorsView(std::uint32_t uid) : uid_(uid) {}
  std::expected<bool, error::IoError> holds_socket(std::uint32_t, std::uint64_t) const override {
    return std::unexpected(error::IoError::from_errno(EACCES));
  }
  std::expected<std::uint32_t, error::IoError> effective_uid(std::uint32_t) const override { return uid_; }

 private:
  std::uint32_t uid_;
};

TEST(LoopbackPeerCheck, FallsBackToTheSocketOwnersUidAndSaysSo) {
  const test_support::LogCapture log(base::log::Level::Debug);

  const auto listener = listen_on("127.0.0.1");
  const auto client = connect_to(listener.address);
  const auto accepted = accept_one(listener);
  const auto own_uid = static_cast<std::uint32_t>(::geteuid());

  EXPECT_EQ(verify_loopback_peer_process(accepted.get(), own_pid(), HiddenDescriptorsView(own_uid)),
            PeerEvidence::OwnerUid);
  const auto refused = verify_loopback_peer_process(accepted.get(), own_pid(), HiddenDescriptorsView(own_uid + 1));
  const auto lines = log.messages();

  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IoErrorKind::PermissionDenied);
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0], "elevation_peer_checked_by_owner_uid pid=" + std::to_string(own_pid()) +
                          " uid=" + std::to_string(own_uid) + " reason=descriptors_not_visible");
}

TEST(ElevationCallerProcess, OpensOnlyTheProcessOfTheGivenStartAndProgram) {
  const auto start = own_process_start_time();
  ASSERT_TRUE(start);
  const auto opened = open_elevation_caller_process(own_pid(), *start, std::filesystem::path("/proc/self/exe"));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(opened->is_open());
  EXPECT_NE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 0);

  struct Case {
    const char* name;
    std::uint64_t start_time;
    std::optional<std::filesystem::path> executable;
  };
  for (const auto& refused_case : {Case{"recycled id", *start + 1, std::nullopt},
                                   Case{"another program", *start, std::filesystem::path("/bin/sh")}}) {
    const auto refused = open_elevation_caller_process(own_pid(), refused_case.start_time, refused_case.executable);
    ASSERT_FALSE(refused) << refused_case.name;
    EXPECT_EQ(refused.error().kind, IoErrorKind::PermissionDenied) << refused_case.name;
  }

  // A caller that has ended and was reaped cannot be opened at all.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  const auto gone = open_elevation_caller_process(static_cast<std::uint32_t>(ended), *start);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().os_code, ESRCH);
}

}  // namespace
}  // namespace quillmere::platform::elevation
