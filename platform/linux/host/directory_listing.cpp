#include "platform/host/directory_listing.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace quillmere::platform::host::detail {
namespace {

constexpr std::size_t kListingBufferBytes = 64 * 1024;

// The layout of one record of the getdents64 system call.
struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

}  // namespace

long read_directory_entries(NativeDescriptor directory, char*& buffer) {
  alignas(LinuxDirent64) static thread_local char storage[kListingBufferBytes];
  buffer = storage;
  for (;;) {
    const long n = ::syscall(SYS_getdents64, directory, storage, kListingBufferBytes);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

std::string_view directory_entry_name(const char* buffer, long offset, long& next) {
  const auto* entry = reinterpret_cast<const LinuxDirent64*>(buffer + offset);
  next = offset + entry->d_reclen;
  return {entry->d_name, std::strlen(entry->d_name)};
}

error::IoError directory_listing_error(long failure) { return error::IoError::from_errno(static_cast<int>(-failure)); }

}  // namespace quillmere::platform::host::detail
