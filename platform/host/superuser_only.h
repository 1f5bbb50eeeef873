#pragma once

// Whether a program may be started with the super-user's rights: nobody else
// may have been able to put it there or change it.

#include <expected>
#include <filesystem>

#include "platform/error/io_error.h"

namespace quillmere::platform::host {

// True when the file and every folder above it up to the root are owned by the
// super-user and writable neither by their group nor by others; a link anywhere
// on the way, or a file that is not regular, gives false. The path must be absolute.
[[nodiscard]] std::expected<bool, error::IoError> changeable_by_superuser_only(const std::filesystem::path& path);

}  // namespace quillmere::platform::host
