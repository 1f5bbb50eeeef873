#pragma once

// Who owns an entry, as the cleaners ask before deleting below a folder that
// an environment variable or another program's settings named: such a folder
// must be the user's own, never one shared with or belonging to others.

#include <expected>
#include <filesystem>

#include "platform/error/io_error.h"

namespace quillmere::platform::host {

// Whether the entry itself (a final link not followed) belongs to the user the
// process runs as.
[[nodiscard]] std::expected<bool, error::IoError> owned_by_current_user(const std::filesystem::path& path);

}  // namespace quillmere::platform::host
