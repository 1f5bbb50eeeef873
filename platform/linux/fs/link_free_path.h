#pragma once

// Paths that reach their target without passing through a link. Before the
// program acts on a path, every component from the root down is read without
// following links: a symbolic link, or a folder where a network, user-space or
// kernel file system is mounted, is refused, because what lies behind it is not
// what the path seems to name and can change independently of it. Mount points
// of local file systems (disk volumes, memory file systems such as a /tmp on
// tmpfs) are ordinary folders here.

#include <expected>
#include <filesystem>
#include <string_view>

#include "platform/error/platform_error.h"
#include "platform/linux/fs/host_file_system.h"

namespace quillmere::platform::linux::fs {

inline constexpr std::string_view kPathContainsLink = "path contains a link or reparse point";

// Makes the path absolute against the current directory ("locate current
// directory") and reads each component without following links ("validate
// path metadata"); InvalidPath kPathContainsLink when one is a link or a
// foreign mount point. Changes nothing.
[[nodiscard]] std::expected<void, error::PlatformError> ensure_path_has_no_links(
    const std::filesystem::path& path, const HostFileSystem& host = host_file_system());

// ensure_path_has_no_links, canonicalise ("access path"), both again
// ("revalidate path"); ItemChanged "path changed during validation" when the
// two canonical forms differ.
[[nodiscard]] std::expected<std::filesystem::path, error::PlatformError> canonicalize_path_without_links(
    const std::filesystem::path& path, const HostFileSystem& host = host_file_system());

// An absolute, link-free path of an existing directory, unchanged (path and
// identity) between two checks.
[[nodiscard]] std::expected<std::filesystem::path, error::PlatformError> resolve_directory_entry(
    std::string_view path_text, const HostFileSystem& host = host_file_system());

}  // namespace quillmere::platform::linux::fs
