#pragma once

// Whether an entry belongs to the user this process runs as. Folders named by
// environment variables or other programs' settings are cleaned only when the
// user owns them: such a name can lead into someone else's files.

#include <cstdint>
#include <expected>
#include <filesystem>

#include "platform/error/io_error.h"

namespace quillmere::platform::host {

// Reads the entry itself, never what a link points to.
[[nodiscard]] std::expected<bool, error::IoError> entry_owned_by_current_user(const std::filesystem::path& path);

// The account this process acts as, which the owner of an entry is compared with.
[[nodiscard]] std::uint32_t current_user_id() noexcept;

}  // namespace quillmere::platform::host
