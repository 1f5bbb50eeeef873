#pragma once

// Reads the names in an open directory straight from the host, with one
// buffer per thread: a wide parallel walk lists tens of thousands of
// directories and needs neither a stream object nor a buffer per directory.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/error/io_error.h"
#include "platform/host/descriptor.h"

namespace quillmere::platform::host {

namespace detail {
// One read of entries into the thread's buffer; the bytes read, 0 at the end,
// a negative host error code on failure.
long read_directory_entries(NativeDescriptor directory, char*& buffer);
// The name of the entry at `offset` (NUL-terminated), and the offset of the next one.
std::string_view directory_entry_name(const char* buffer, long offset, long& next);
// The inode number of the entry at `offset`; 0 where the file system gives none.
std::uint64_t directory_entry_inode(const char* buffer, long offset);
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

// The names of one whole directory, handed out in inode order. Where inodes
// live in tables on disk, neighbouring numbers share blocks: reading their
// metadata in this order turns scattered reads into a few nearby ones, which a
// cold cache answers far sooner. The listing's own order (a hash on many file
// systems) carries no meaning, so nothing that reads a directory can rely on it.
// One batch can be read again and again; a read replaces what it held.
class DirectoryBatch {
 public:
  // Reads every entry but "." and ".."; on failure the batch holds the names
  // read before it, and answers the failure.
  std::optional<error::IoError> read(NativeDescriptor directory);

  [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
  // The i-th name in inode order, followed by a NUL.
  [[nodiscard]] std::string_view name(std::size_t i) const noexcept {
    return {names_.data() + items_[i].offset, items_[i].length};
  }
  [[nodiscard]] std::uint64_t inode(std::size_t i) const noexcept { return items_[i].inode; }
  // The bytes of all names, without their NULs.
  [[nodiscard]] std::size_t name_bytes() const noexcept { return names_.size() - items_.size(); }

 private:
  struct Item {
    std::uint64_t inode;
    std::size_t offset;
    std::size_t length;
  };
  std::vector<char> names_;
  std::vector<Item> items_;
};

}  // namespace quillmere::platform::host
