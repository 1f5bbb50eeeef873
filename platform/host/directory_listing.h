#pragma once

// Reads the names in an open directory straight from the host, with one
// buffer per thread: a wide parallel walk lists tens of thousands of
// directories and needs neither a stream object nor a buffer per directory.

#include <optional>
#include <string_view>

#include "platform/error/io_error.h"
#include "platform/host/descriptor.h"

namespace quillmere::platform::host {

namespace detail {
// One read of entries into the thread's buffer; the bytes read, 0 at the end,
// a negative host error code on failure.
long read_directory_entries(NativeDescriptor directory, char*& buffer);
// The name of the entry at `offset` (NUL-terminated), and the offset of the next one.
std::string_view directory_entry_name(const char* buffer, long offset, long& next);
[[nodiscard]] error::IoError directory_listing_error(long failure);
}  // namespace detail

// Calls visit(name) for every entry but "." and ".." (the name's characters
// are followed by a NUL). Stops early when visit answers false. Answers the
// failure that ended the listing, if any. The descriptor stays open.
template <typename Visit>
std::optional<error::IoError> list_directory_names(NativeDescriptor directory, Visit&& visit) {
  for (;;) {
    char* buffer = nullptr;
    const long read = detail::read_directory_entries(directory, buffer);
    if (read < 0) return detail::directory_listing_error(read);
    if (read == 0) return std::nullopt;
    for (long offset = 0; offset < read;) {
      long next = 0;
      const std::string_view name = detail::directory_entry_name(buffer, offset, next);
      offset = next;
      if (name == "." || name == "..") continue;
      if (!visit(name)) return std::nullopt;
    }
  }
}

}  // namespace quillmere::platform::host
