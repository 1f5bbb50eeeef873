#pragma once

// Files written a piece at a time (the process log): opened for appending, written whole.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/error/io_error.h"
#include "platform/host/descriptor.h"

namespace quillmere::platform::host {

// Opens an owner-only file for appending, created when missing, as an own file (file_system.h):
// a regular file only, never through a final link and never waiting; a non-regular entry at the
// name is set aside first and its new path given in `set_aside`. Group and other access that an
// earlier run left on it are taken away.
[[nodiscard]] std::expected<UniqueDescriptor, error::IoError> open_private_append_file(
    const std::filesystem::path& path, std::optional<std::filesystem::path>* set_aside = nullptr);
// Opens a file that already exists for appending, never creating it and never through a final
// link: lines for a log somebody else keeps are dropped when that log is gone.
[[nodiscard]] std::expected<UniqueDescriptor, error::IoError> open_existing_append_file(
    const std::filesystem::path& path);
// Writes all of `bytes` to an open file, however many writes that takes.
[[nodiscard]] std::expected<void, error::IoError> write_all(NativeDescriptor file, std::string_view bytes);

}  // namespace quillmere::platform::host
