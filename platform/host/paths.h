#pragma once

// Path checks and folder creation that core asks of the host: paths resolved
// without passing through links, and folders only their owner may enter.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/error/platform_error.h"
#include "platform/host/file_status.h"

namespace quillmere::platform::host {

// Fails (InvalidPath) when the path, or any folder on it, is a link or reparse point.
[[nodiscard]] std::expected<void, error::PlatformError> ensure_path_has_no_links(const std::filesystem::path& path);
// The absolute, normalised path, refused when any step of it is a link.
[[nodiscard]] std::expected<std::filesystem::path, error::PlatformError> canonicalize_path_without_links(
    const std::filesystem::path& path);
// A path the user typed, resolved to a directory entry without following links.
[[nodiscard]] std::expected<std::filesystem::path, error::PlatformError> resolve_directory_entry(
    std::string_view path_text);

// (logical size, size on disk) of an entry already read.
struct FileSizes {
  std::uint64_t logical = 0;
  std::uint64_t on_disk = 0;
};
[[nodiscard]] FileSizes file_size_on_disk(const EntryStatus& status) noexcept;

// Creates the folder and its missing parents for their owner only; folders
// that already exist are left as they are.
[[nodiscard]] std::error_code create_owner_only_directories(const std::filesystem::path& folder);

// As above, and `folder`
// itself (one of the application's own) loses group and other access when an
// earlier run left it more open.
[[nodiscard]] std::error_code create_private_directories(const std::filesystem::path& folder);

}  // namespace quillmere::platform::host
