#pragma once

// The identity of an entry at the time it was checked: its exact path bytes
// and its file identity. Checking it again just before a change catches an
// entry that was replaced, renamed over or swapped for a link in between.

#include <expected>
#include <filesystem>

#include "platform/error/platform_error.h"
#include "platform/linux/fs/host_file_system.h"

namespace quillmere::platform::linux::fs {

struct PathIdentity {
  std::filesystem::path path;  // absolute, as found on disk (never a lossy display form)
  FileIdentity identity;
  std::uint32_t file_type = 0;  // S_IFMT bits: a file replaced by a folder of the same inode number is caught

  friend bool operator==(const PathIdentity&, const PathIdentity&) = default;
};

// Reads the entry without following a final link ("read path identity").
[[nodiscard]] std::expected<PathIdentity, error::PlatformError> capture_path_identity(
    const std::filesystem::path& path, const HostFileSystem& host = host_file_system());

// Succeeds only when the entry at the identity's path is still the same file
// of the same type. ItemChanged "item changed since it was checked" otherwise,
// including when it is gone.
[[nodiscard]] std::expected<void, error::PlatformError> verify_path_identity(
    const PathIdentity& expected, const HostFileSystem& host = host_file_system());

// As verify_path_identity, for a request that names the entry by a path text
// (for example one sent back by the front end): the text must be the entry's
// exact path, so a lossy display form of a name that is not valid UTF-8 never
// reaches the entry, even when another file carries the lossy name.
[[nodiscard]] std::expected<void, error::PlatformError> verify_path_identity_for(
    const PathIdentity& expected, const std::filesystem::path& requested,
    const HostFileSystem& host = host_file_system());

}  // namespace quillmere::platform::linux::fs
