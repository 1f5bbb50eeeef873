#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error/platform_error.h"

namespace quillmere::desktop::plugins {

// Writes a document through a temporary file in the same folder, flushed to disk and then
// renamed over the old one, so a crash leaves either the old document or the new one. Fails with
// Io and a text naming the file and the system's reason.
std::expected<void, platform::error::PlatformError> write_file_atomically(const std::filesystem::path& file,
                                                                          std::string_view text);

}  // namespace quillmere::desktop::plugins
