#pragma once

// For tests of the broker's connections: a listener on a loopback address, and a child process
// that connects to it the way a broker (or an intruder) does.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "platform/host/descriptor.h"

namespace quillmere::platform::elevation::connection_fixtures {

// A listener on `ip` (port chosen by the system) and the address it took.
struct TestListener {
  host::UniqueDescriptor socket;
  sockaddr_in address{};
};

// `socket_flags` joins the socket's type, SOCK_NONBLOCK for a listener that is polled.
inline TestListener listen_on(const char* ip, int socket_flags = 0) {
  TestListener listener;
  listener.socket.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | socket_flags, 0));
  listener.address.sin_family = AF_INET;
  ::inet_pton(AF_INET, ip, &listener.address.sin_addr);
  EXPECT_EQ(::bind(listener.socket.get(), reinterpret_cast<sockaddr*>(&listener.address), sizeof(sockaddr_in)), 0);
  socklen_t length = sizeof(sockaddr_in);
  ::getsockname(listener.socket.get(), reinterpret_cast<sockaddr*>(&listener.address), &length);
  EXPECT_EQ(::listen(listener.socket.get(), 4), 0);
  return listener;
}

// A child process that connects to `address`, sends `line` (when there is one), tells the test
// it has done so and then holds its connection until this object ends. Only system calls run in
// the child, which is safe after fork in a process with threads. `not_inherited` is closed in
// the child, as exec closes close-on-exec descriptors in a real broker; a forked child would
// otherwise hold it too.
class ConnectingChild {
 public:
  explicit ConnectingChild(const sockaddr_in& address, std::string_view line = {}, int not_inherited = -1) {
    int ready[2];
    int release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      if (not_inherited >= 0) ::close(not_inherited);
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ::_exit(1);
      if (::write(client, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(1);
      const char done = 1;
      if (::write(ready[1], &done, 1) != 1) ::_exit(1);
      ::close(release[1]);
      char byte = 0;
      while (::read(release[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_.reset(release[1]);
    char byte = 0;
    ready_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
  }
  ConnectingChild(const ConnectingChild&) = delete;
  ConnectingChild& operator=(const ConnectingChild&) = delete;
  ~ConnectingChild() {
    release_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // Whether the child connected and sent its line.
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  host::UniqueDescriptor release_;
};

}  // namespace quillmere::platform::elevation::connection_fixtures
