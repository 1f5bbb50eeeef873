#pragma once

// Reading a file's bytes to compare it with others: opened read-only through
// its path (links followed; the caller checks what it opened), read at an
// offset or in sequence. Failures carry the system's text and code.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "platform/error/io_error.h"
#include "platform/host/descriptor.h"
#include "platform/host/file_status.h"

namespace quillmere::platform::host {

[[nodiscard]] std::expected<UniqueDescriptor, error::IoError> open_file_for_content_read(
    const std::filesystem::path& path);
// The same, for the entry `name` of an open folder: a walk over many files of
// one folder resolves the folder's path once instead of once per file.
[[nodiscard]] std::expected<UniqueDescriptor, error::IoError> open_file_for_content_read_at(NativeDescriptor folder,
                                                                                            const char* name);

// The identity of the file the path names, asked of the file opened for
// reading (never through a final link): none when it cannot be opened or
// asked. A name that was listed but is gone, unreadable or now a link has none.
[[nodiscard]] std::optional<FileIdentity> read_file_identity(const std::filesystem::path& path);

// Up to `buffer.size()` bytes at `offset`; 0 at the end of the file.
[[nodiscard]] std::expected<std::size_t, error::IoError> read_file_at(NativeDescriptor file,
                                                                      std::span<std::uint8_t> buffer,
                                                                      std::uint64_t offset);

// Up to `buffer.size()` bytes at the current position; 0 at the end of the file.
[[nodiscard]] std::expected<std::size_t, error::IoError> read_file_next(NativeDescriptor file,
                                                                        std::span<std::uint8_t> buffer);

// Tells the host the file will be read once from start to end (best effort).
void advise_sequential_read(NativeDescriptor file) noexcept;

// "<system message> (os error <code>)", or the message alone without a code.
[[nodiscard]] std::string content_read_error_text(const error::IoError& error);

}  // namespace quillmere::platform::host
