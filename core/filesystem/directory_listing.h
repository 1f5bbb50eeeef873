#pragma once

// Reads the names in an open directory straight from the kernel, with one
// buffer per thread: a wide parallel walk lists tens of thousands of
// directories and needs neither a stream object nor a buffer per directory.

#include <string_view>

namespace quillmere::core::filesystem {

// Calls visit(name) for every entry but "." and ".." (the name's characters
// are followed by a NUL). Stops early when visit answers false. Answers 0, or
// the system error that ended the listing. The descriptor stays open.
template <typename Visit>
int list_directory_names(int directory_fd, Visit&& visit);

namespace detail {
// One read of entries into the thread's buffer; the bytes read, 0 at the end, -errno on failure.
long read_directory_entries(int directory_fd, char*& buffer);
// The name of the entry at `offset`, and the offset of the next one.
std::string_view directory_entry_name(const char* buffer, long offset, long& next);
}  // namespace detail

template <typename Visit>
int list_directory_names(int directory_fd, Visit&& visit) {
  for (;;) {
    char* buffer = nullptr;
    const long read = detail::read_directory_entries(directory_fd, buffer);
    if (read < 0) return static_cast<int>(-read);
    if (read == 0) return 0;
    for (long offset = 0; offset < read;) {
      long next = 0;
      const std::string_view name = detail::directory_entry_name(buffer, offset, next);
      offset = next;
      if (name == "." || name == "..") continue;
      if (!visit(name)) return 0;
    }
  }
}

}  // namespace quillmere::core::filesystem
