#pragma once

// The time a file system stamps a change with now, read from the file system itself. A file's
// stamps come from the kernel's coarse clock, which may lag the precise one by a tick: a file
// changed right after a start read from a clock can carry a stamp before that start. A start read
// here is never after the stamp of a change made after it, on the file system that holds `folder`
// (a network file system's server stamps its files with its own time, and this reads that too).

#include <expected>
#include <filesystem>

#include "platform/error/io_error.h"
#include "platform/host/clock.h"

namespace quillmere::platform::host {

// The change time of a new unnamed file in `folder`, which changes nothing there and leaves nothing
// behind even when the process ends before it is closed. A file system that makes no unnamed
// files (some network and user-space ones), a folder the process may not write and a missing
// folder are errors: the caller's clock stands in.
[[nodiscard]] std::expected<WallTime, error::IoError> file_system_now(const std::filesystem::path& folder);

}  // namespace quillmere::platform::host
