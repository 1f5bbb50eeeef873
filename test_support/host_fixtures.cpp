#include "test_support/host_fixtures.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace quillmere::test_support {

bool write_file_with_blocks_past_end(const std::filesystem::path& path, std::uint64_t logical, std::uint64_t reserved) {
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = logical == 0 || ::posix_fallocate(fd, 0, static_cast<off_t>(logical)) == 0;
  written = written && ::ftruncate(fd, static_cast<off_t>(logical)) == 0;
  written = written && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(reserved)) == 0;
  return ::close(fd) == 0 && written;
}

bool make_stale_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  if (path.native().size() >= sizeof address.sun_path) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  return ::close(fd) == 0 && bound;
}

std::optional<int> signal_ending_child(const std::function<void()>& work) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    work();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  return std::nullopt;
}

UnprivilegedUser::UnprivilegedUser() : previous_(::geteuid()) {
  constexpr uid_t kNobody = 65534;
  active_ = ::seteuid(kNobody) == 0;
}

UnprivilegedUser::~UnprivilegedUser() {
  if (active_ && ::seteuid(static_cast<uid_t>(previous_)) != 0) std::abort();
}

}  // namespace quillmere::test_support
