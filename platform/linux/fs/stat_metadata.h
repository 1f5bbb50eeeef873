#pragma once

// Reads an entry's status with statx, so that a mount root is told by the
// kernel's own mark rather than by a change of device number, and maps it onto
// the host's status and the scans' attribute bits.

#include <fcntl.h>
#include <sys/stat.h>

#include <expected>
#include <optional>

#include "platform/host/entry_metadata.h"
#include "platform/host/file_status.h"

namespace quillmere::platform::linux::fs {

// statx of `name` in `directory` (AT_FDCWD for a path, an empty name with
// AT_EMPTY_PATH for the descriptor itself); the error is the errno value.
[[nodiscard]] std::expected<struct statx, int> read_statx(int directory, const char* name, int flags);
// The same into the caller's record, which the kernel fills whole on success:
// 0, or the errno value. A walk reads one status per entry and spares the
// record's clearing and copying.
[[nodiscard]] int read_statx_into(int directory, const char* name, int flags, struct statx& st) noexcept;

// Whether the entry is the root of a mount. Where the kernel does not report
// the mark, mount ids cannot be compared without the parent either, and the
// callers' device comparison is all there is.
[[nodiscard]] bool is_mount_root(const struct statx& st) noexcept;

// A directory on another device than `parent_device`, or any mount root when
// a parent device is given, is a mount point.
[[nodiscard]] platform::host::EntryMetadata entry_metadata_from_statx(const struct statx& st,
                                                                      std::optional<std::uint64_t> parent_device);
[[nodiscard]] platform::host::EntryStatus entry_status_from_statx(const struct statx& st);

}  // namespace quillmere::platform::linux::fs
