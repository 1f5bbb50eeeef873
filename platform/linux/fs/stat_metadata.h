#pragma once

// The mapping of a POSIX status onto the scans' attribute bits, open to tests
// that build their status by hand.

#include <sys/stat.h>

#include "platform/host/entry_metadata.h"
#include "platform/host/file_status.h"

namespace quillmere::platform::linux::fs {

// A directory on another device than `parent_device` is a mount point.
[[nodiscard]] platform::host::EntryMetadata entry_metadata_from_stat(const struct stat& st,
                                                                     std::optional<std::uint64_t> parent_device);
[[nodiscard]] platform::host::EntryStatus entry_status_from_stat(const struct stat& st);

}  // namespace quillmere::platform::linux::fs
