#include "desktop/plugins/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>

#include "desktop/bridge/json_input.h"
#include "platform/elevation/socket_wait.h"
#include "platform/host/paths.h"

namespace quillmere::desktop::plugins {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kMaxMessage = 1 << 20;

platform::error::PlatformError instance_failure(std::string text) {
  return platform::error::make_platform_error(platform::error::PlatformErrorCode::Io, std::move(text));
}

std::expected<sockaddr_un, platform::error::PlatformError> address_of(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  auto text = socket.string();
  if (text.size() >= sizeof address.sun_path) {
    return std::unexpected(platform::error::make_platform_error(platform::error::PlatformErrorCode::InvalidPath,
                                                                "the single-instance socket path is too long"));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}
}  // namespace

std::expected<std::unique_ptr<SingleInstance>, platform::error::PlatformError> SingleInstance::acquire(
    const fs::path& socket, const std::vector<std::string>& argv, const std::string& cwd, OnSecond on_second,
    platform::host::MonotonicClock clock) {
  auto address = address_of(socket);
  if (!address) return std::unexpected(address.error());
  // Best effort: binding below reports a folder that could not be made.
  (void)platform::host::create_private_directories(socket.parent_path());
  // Whoever owns or may write in the folder can put their own socket at the name and receive
  // every later start's arguments and working folder: the folder is this account's alone.
  struct stat folder {};
  if (::stat(socket.parent_path().c_str(), &folder) == 0 &&
      (!S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid() || (folder.st_mode & 022) != 0)) {
    return std::unexpected(instance_failure(
        fmt::format("the single-instance folder {} is not this account's own (owner uid {}, mode {:04o})",
                    socket.parent_path().string(), folder.st_uid, folder.st_mode & 07777)));
  }
  std::error_code ec;
  // Two tries: a socket left by a crashed first instance is removed once and bound again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0) return std::unexpected(instance_failure(fmt::format("socket: {}", std::strerror(errno))));
    if (::connect(client, reinterpret_cast<sockaddr*>(&*address), sizeof *address) == 0) {
      // Only a running instance of this account is handed the arguments.
      ucred listener{};
      socklen_t length = sizeof listener;
      if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &listener, &length) != 0 || listener.uid != ::geteuid()) {
        ::close(client);
        return std::unexpected(instance_failure(fmt::format(
            "another account (uid {}) listens at the single-instance socket {}", listener.uid, socket.string())));
      }
      auto message = nlohmann::json{{"argv", argv}, {"cwd", cwd}}.dump() + "\n";
      bool sent = write_all(client, message);
      ::close(client);
      if (!sent) return std::unexpected(instance_failure("the running instance did not take the arguments"));
      return std::unique_ptr<SingleInstance>(new SingleInstance(Role::Second, socket, -1, {}, std::move(clock)));
    }
    ::close(client);
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return std::unexpected(instance_failure(fmt::format("socket: {}", std::strerror(errno))));
    // The socket file takes the mode of the unbound socket less the umask: set it first, so that
    // it is owner-only from the moment it appears whatever the umask.
    if (::fchmod(listener, 0600) == 0 &&
        ::bind(listener, reinterpret_cast<sockaddr*>(&*address), sizeof *address) == 0 && ::listen(listener, 8) == 0) {
      return std::unique_ptr<SingleInstance>(new SingleInstance(Role::First, socket, listener, std::move(on_second), std::move(clock)));
    }
    int bind_error = errno;
    ::close(listener);
    if (bind_error != EADDRINUSE)
      return std::unexpected(instance_failure(fmt::format("bind: {}", std::strerror(bind_error))));
    fs::remove(socket, ec);
  }
  return std::unexpected(instance_failure("could not claim the single-instance socket"));
}

SingleInstance::SingleInstance(Role role, fs::path socket, int listener, OnSecond on_second,
                               platform::host::MonotonicClock clock)
    : role_(role),
      socket_(std::move(socket)),
      listener_(listener),
      on_second_(std::move(on_second)),
      clock_(std::move(clock)) {
  if (role_ != Role::First) return;
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { serve(); });
}

SingleInstance::~SingleInstance() {
  if (role_ != Role::First) return;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  std::error_code ec;
  fs::remove(socket_, ec);
}

void SingleInstance::serve() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    ucred credentials{};
    socklen_t length = sizeof credentials;
    bool same_user =
        ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == ::getuid();
    std::string message;
    const auto deadline = platform::elevation::socket_deadline(clock_, kSecondStartLimit);
    char buffer[4096];
    // Only what just came can hold the line's end: the message is never searched again from its start.
    for (bool ended = false; same_user && !ended && message.size() < kMaxMessage;) {
      auto n = platform::elevation::receive_before(peer, buffer, clock_, deadline);
      if (!n || *n == 0) break;
      ended = std::string_view(buffer, *n).find('\n') != std::string_view::npos;
      message.append(buffer, *n);
    }
    ::close(peer);
    if (!same_user) continue;
    auto parsed = bridge::parse_outside_json(std::string_view(message).substr(0, message.find('\n')));
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("argv") || !parsed["argv"].is_array() ||
        !parsed.contains("cwd") || !parsed["cwd"].is_string()) {
      continue;
    }
    std::vector<std::string> argv;
    for (const auto& arg : parsed["argv"]) {
      if (arg.is_string()) argv.push_back(arg.get<std::string>());
    }
    if (on_second_) on_second_(std::move(argv), parsed["cwd"].get<std::string>());
  }
}

std::expected<void, platform::error::PlatformError> SingleInstancePlugin::setup(host::AppHandle& app) {
  std::error_code ec;
  auto cwd = fs::current_path(ec).string();
  auto handle = app;
  auto callback = on_second_;
  // The runtime folder the start judged, never one guessed here.
  auto instance =
      SingleInstance::acquire(app.paths().runtime / "single-instance.sock", argv_, cwd,
                              [handle, callback](std::vector<std::string> argv, std::string cwd) {
                                handle.post([handle, callback, argv = std::move(argv), cwd = std::move(cwd)]() mutable {
                                  if (callback) callback(handle, std::move(argv), std::move(cwd));
                                });
                              },
                              clock_);
  if (!instance) return std::unexpected(std::move(instance.error()));
  if ((*instance)->role() == SingleInstance::Role::Second) {
    // The running instance has the arguments now; this process has nothing more to do.
    std::cout.flush();
    std::exit(0);
  }
  instance_ = std::move(*instance);
  return {};
}

void SingleInstancePlugin::on_run_event(host::AppHandle&, const host::RunEvent& event) {
  // Releasing the socket at exit also drops the listener's hold on the application.
  if (event.kind == host::RunEvent::Kind::Exit) instance_.reset();
}

}  // namespace quillmere::desktop::plugins
