#pragma once

// Documents are replaced whole or not at all: the new content goes to a
// temporary file in the same folder, is flushed to disk, and is renamed over
// the target; the folder is flushed so the rename survives a power cut.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include <cstdint>
#include "platform/error/platform_error.h"

namespace quillmere::platform::host {

struct DurableWriteOptions {
  // A fixed temporary name beside the target; when absent a unique name is made.
  std::optional<std::filesystem::path> temporary_path;
  // Owner-only by default: documents may hold settings the user entered.
  std::uint32_t permissions = 0600;
};

// Writes `content` to `target` through a temporary file, flush and rename.
// The temporary file is removed on failure. A link at the target is replaced,
// never followed.
[[nodiscard]] std::expected<void, error::PlatformError> write_document_durably(const std::filesystem::path& target,
                                                                               std::string_view content,
                                                                               const DurableWriteOptions& options = {});

// Creates `target` only when nothing has that name yet (a response file that
// another process must not be able to prepare in advance), writes and flushes
// it. Fails with an AlreadyExists I/O error when the name is taken, link or not.
[[nodiscard]] std::expected<void, error::PlatformError> create_new_document(const std::filesystem::path& target,
                                                                            std::string_view content,
                                                                            std::uint32_t permissions = 0600);

}  // namespace quillmere::platform::host
