#pragma once

// A private copy of a file another program keeps open: the source is opened
// without following a final link and must be a regular file of at most
// `limit` bytes; the copy is a new owner-only file (the name must be free,
// never reached through a link), so nobody else can read what it holds.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "platform/error/io_error.h"
#include "platform/host/file_status.h"

namespace quillmere::platform::host {

struct PrivateCopy {
  // The source as it was when it was opened.
  EntryStatus source;
  std::uint64_t bytes_copied = 0;
};

// A link, a folder or anything but a regular file fails with InvalidInput; a
// file larger than `limit` with FileTooLarge; nothing is created then. A
// failure after the copy was created removes it again.
[[nodiscard]] std::expected<PrivateCopy, error::IoError> copy_to_private_file(const std::filesystem::path& source,
                                                                              const std::filesystem::path& target,
                                                                              std::uint64_t limit);

}  // namespace quillmere::platform::host
