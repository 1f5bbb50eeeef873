#pragma once

// The raw file-system calls of the host behind one small interface, so that
// tests can inject failures (tests run as root, where file modes deny nothing).

#include <cstdint>
#include <expected>
#include <filesystem>

namespace quillmere::platform::linux::fs {

// Which file an entry is: device and inode. Two names with the same identity
// are the same file; a name whose identity changed now names another file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct EntryStatus {
  FileIdentity identity;
  std::uint32_t mode = 0;  // type and permission bits
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  [[nodiscard]] bool is_directory() const noexcept;
  [[nodiscard]] bool is_regular_file() const noexcept;
  [[nodiscard]] bool is_symlink() const noexcept;
  [[nodiscard]] std::uint32_t file_type() const noexcept;
  // A file system on a block device (a local volume); 0-major devices are
  // virtual, memory or network file systems.
  [[nodiscard]] bool on_block_device() const noexcept;
};

// Errors are errno values. Every call goes to the host unless overridden.
class HostFileSystem {
 public:
  virtual ~HostFileSystem() = default;
  // lstat: the entry itself, never what a link points to.
  [[nodiscard]] virtual std::expected<EntryStatus, int> symlink_status(const std::filesystem::path& path) const;
  [[nodiscard]] virtual std::expected<std::filesystem::path, int> current_directory() const;
  // realpath: every link resolved, the result absolute.
  [[nodiscard]] virtual std::expected<std::filesystem::path, int> canonical(const std::filesystem::path& path) const;
};

[[nodiscard]] const HostFileSystem& host_file_system();

}  // namespace quillmere::platform::linux::fs
