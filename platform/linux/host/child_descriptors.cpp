#include "platform/host/child_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace quillmere::platform::host {
namespace {

constexpr unsigned kFirstInherited = 3;
// close_range's flag (Linux 5.11); older kernels refuse it with EINVAL.
constexpr unsigned kCloseRangeCloexec = 1U << 2;

void mark_close_on_exec(int descriptor) noexcept {
  const long flags = ::syscall(SYS_fcntl, descriptor, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::syscall(SYS_fcntl, descriptor, F_SETFD, flags | FD_CLOEXEC);
}

// Every open descriptor as /proc lists it, read with getdents64 into a buffer on the stack.
bool mark_listed_descriptors() noexcept {
  const long folder = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return false;
  alignas(8) char buffer[4096];
  for (;;) {
    const long got = ::syscall(SYS_getdents64, folder, buffer, sizeof buffer);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      long number = 0;
      bool digits = entry->d_name[0] != '\0';
      for (const char* c = entry->d_name; *c != '\0' && digits; ++c) {
        digits = *c >= '0' && *c <= '9';
        number = number * 10 + (*c - '0');
      }
      if (digits && number >= kFirstInherited && number != folder) mark_close_on_exec(static_cast<int>(number));
    }
  }
  ::syscall(SYS_close, folder);
  return true;
}

}  // namespace

void close_descriptors_but(int keep, int also_keep) noexcept {
  const unsigned low = static_cast<unsigned>(keep < also_keep ? keep : also_keep);
  const unsigned high = static_cast<unsigned>(keep < also_keep ? also_keep : keep);
  if (low > kFirstInherited) ::syscall(SYS_close_range, kFirstInherited, low - 1, 0U);
  if (high > low + 1) ::syscall(SYS_close_range, low + 1, high - 1, 0U);
  ::syscall(SYS_close_range, high + 1, ~0U, 0U);
}

void keep_only_standard_descriptors_across_exec() noexcept {
  if (::syscall(SYS_close_range, kFirstInherited, ~0U, kCloseRangeCloexec) == 0) return;
  if (mark_listed_descriptors()) return;
  // Neither: every number the limit allows.
  rlimit limit{};
  const long highest = ::syscall(SYS_getrlimit, RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? static_cast<long>(limit.rlim_cur)
                           : 65536;
  for (long descriptor = kFirstInherited; descriptor < highest; ++descriptor) {
    mark_close_on_exec(static_cast<int>(descriptor));
  }
}

int close_inherited_descriptors(posix_spawn_file_actions_t& actions) noexcept {
  return ::posix_spawn_file_actions_addclosefrom_np(&actions, static_cast<int>(kFirstInherited));
}

}  // namespace quillmere::platform::host
