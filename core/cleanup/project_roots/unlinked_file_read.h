#pragma once

// Reads small files that other programs (or earlier runs) leave in the user's
// folders: only a plain regular file is read, never what a link points to,
// never more than a limit. The file opened is checked to be the one whose
// metadata was read without following a link, so a link swapped in between
// is not read either.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "platform/error/io_error.h"

namespace quillmere::core::cleanup::project_roots {

enum class UnlinkedFileReadFailure : std::uint8_t {
  not_found,       // nothing at the path
  inspect_failed,  // its metadata could not be read
  not_regular,     // a folder, a link, a device or a pipe
  too_large,       // more bytes than the limit
  read_failed,     // opening or reading failed
  changed,         // the file opened is not the one inspected
};

struct UnlinkedFileReadError {
  UnlinkedFileReadFailure failure = UnlinkedFileReadFailure::read_failed;
  platform::error::IoError io;  // the system's error, where there was one
};

// The whole file when it holds at most `max_bytes`.
[[nodiscard]] std::expected<std::string, UnlinkedFileReadError> read_unlinked_regular_file(
    const std::filesystem::path& path, std::uint64_t max_bytes);

// "<system message> (os error <code>)".
[[nodiscard]] std::string unlinked_file_error_text(const platform::error::IoError& error);

}  // namespace quillmere::core::cleanup::project_roots
