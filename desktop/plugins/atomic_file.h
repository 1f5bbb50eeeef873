#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error/platform_error.h"

namespace quillmere::desktop::plugins {

// Writes a document the program's one way (platform::host::write_document_durably: a temporary
// file of its own beside it, made exclusively, flushed and renamed over), creating its folder
// owner-only when missing, so a crash leaves either the old document or the new one and nothing
// planted at any name is written through. Fails with Io and a text naming the file and the
// system's reason.
std::expected<void, platform::error::PlatformError> write_file_atomically(const std::filesystem::path& file,
                                                                          std::string_view text);

}  // namespace quillmere::desktop::plugins
