#include "platform/host/directory_listing.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

std::uint64_t directory_entry_inode(const char* buffer, long offset) {
  return reinterpret_cast<const LinuxDirent64*>(buffer + offset)->d_ino;
}

error::IoError directory_listing_error(long failure) { return error::IoError::from_errno(static_cast<int>(-failure)); }

}  // namespace quillmere::platform::host::detail

namespace quillmere::platform::host {

std::optional<error::IoError> DirectoryBatch::read(NativeDescriptor directory) {
  names_.clear();
  items_.clear();
  std::optional<error::IoError> failure;
  for (;;) {
    char* buffer = nullptr;
    const long read = detail::read_directory_entries(directory, buffer);
    if (read < 0) {
      failure = detail::directory_listing_error(read);
      break;
    }
    if (read == 0) break;
    for (long offset = 0; offset < read;) {
      long next = 0;
      const std::string_view name = detail::directory_entry_name(buffer, offset, next);
      const std::uint64_t inode = detail::directory_entry_inode(buffer, offset);
      offset = next;
      if (name == "." || name == "..") continue;
      items_.push_back({inode, names_.size(), name.size()});
      names_.insert(names_.end(), name.begin(), name.end());
      names_.push_back('\0');
    }
  }
  // Equal numbers (none given) keep the listing's order between them: the
  // offsets grow in that order, so they break the tie without a stable sort's
  // buffer.
  std::sort(items_.begin(), items_.end(), [](const Item& a, const Item& b) {
    return a.inode != b.inode ? a.inode < b.inode : a.offset < b.offset;
  });
  return failure;
}

}  // namespace quillmere::platform::host
