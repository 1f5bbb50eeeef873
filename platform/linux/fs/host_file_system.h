#pragma once

// The raw file-system calls of the host behind one small interface, so that
// tests can inject failures (tests run as root, where file modes deny nothing).

#include <cstdint>
#include <expected>
#include <filesystem>

#include "platform/host/file_status.h"

namespace quillmere::platform::linux::fs {

using host::EntryStatus;
using host::FileIdentity;

// Errors are errno values. Every call goes to the host unless overridden.
class HostFileSystem {
 public:
  virtual ~HostFileSystem() = default;
  // lstat: the entry itself, never what a link points to.
  [[nodiscard]] virtual std::expected<EntryStatus, int> symlink_status(const std::filesystem::path& path) const;
  [[nodiscard]] virtual std::expected<std::filesystem::path, int> current_directory() const;
  // statfs: the type (magic number) of the file system holding the entry.
  [[nodiscard]] virtual std::expected<std::uint64_t, int> file_system_type(const std::filesystem::path& path) const;
  // realpath: every link resolved, the result absolute.
  [[nodiscard]] virtual std::expected<std::filesystem::path, int> canonical(const std::filesystem::path& path) const;
};

[[nodiscard]] const HostFileSystem& host_file_system();

// File systems whose content is not data on a local disk: network shares,
// user-space (FUSE) mounts that may be anything, and kernel interfaces. A
// folder where one is mounted plays the part of a reparse point.
[[nodiscard]] bool is_foreign_file_system(std::uint64_t type) noexcept;

}  // namespace quillmere::platform::linux::fs
