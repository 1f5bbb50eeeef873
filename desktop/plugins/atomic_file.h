#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmere::desktop::plugins {

// Writes a document through a temporary file in the same folder, flushed to disk and then
// renamed over the old one, so a crash leaves either the old document or the new one.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& file, std::string_view text);

}  // namespace quillmere::desktop::plugins
