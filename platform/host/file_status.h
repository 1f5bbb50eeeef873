#pragma once

// What the host says about one entry, in terms every host can fill.

#include <cstdint>

namespace quillmere::platform::host {

// Which file an entry is: device and inode (volume and file id elsewhere).
// Two names with the same identity are the same file; a name whose identity
// changed now names another file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct EntryStatus {
  FileIdentity identity;
  std::uint32_t mode = 0;  // type and permission bits
  std::uint64_t size = 0;
  std::uint64_t allocated_bytes = 0;  // blocks on disk: less than size for sparse or compressed files
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  // Names the file has: its blocks are freed only when the last one goes.
  std::uint64_t link_count = 1;
  // The owning account, where the host has one (0 elsewhere).
  std::uint32_t owner_uid = 0;
  // The entry is the root of a mount: another file system, or a bind mount of
  // a folder or file of the same one, which shares the device number.
  bool mount_root = false;
  // The file system answered the inode number. Without it the identity holds
  // the device alone and cannot tell one object from another.
  bool identity_known = true;

  [[nodiscard]] bool is_directory() const noexcept;
  [[nodiscard]] bool is_regular_file() const noexcept;
  [[nodiscard]] bool is_symlink() const noexcept;
  [[nodiscard]] std::uint32_t file_type() const noexcept;
  // Whether a walk on `walk_device` must stop at this entry: it is mounted
  // there. The device number alone misses bind mounts of the same disk.
  [[nodiscard]] bool leaves_walk(std::uint64_t walk_device) const noexcept {
    return mount_root || identity.device != walk_device;
  }
};

}  // namespace quillmere::platform::host
