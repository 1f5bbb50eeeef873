#include "platform/linux/fs/stat_metadata.h"

namespace quillmere::platform::linux::fs {

using platform::host::EntryMetadata;

EntryMetadata entry_metadata_from_stat(const struct stat& st, std::optional<std::uint64_t> parent_device) {
  using namespace platform::host;
  EntryMetadata m;
  m.logical_bytes = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  m.allocated_bytes = st.st_blocks > 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512U : 0;
  m.modified_seconds = st.st_mtim.tv_sec;
  m.modified_nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  m.device = st.st_dev;
  m.inode = st.st_ino;
  m.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  m.link_count = static_cast<std::uint64_t>(st.st_nlink);
  if (S_ISLNK(st.st_mode)) {
    m.attributes = kAttributeReparsePoint;
    m.reparse_tag = kReparseTagSymbolicLink;
    return m;
  }
  if (S_ISDIR(st.st_mode)) m.attributes = kAttributeDirectory;
  // Another device below a folder is a mount point (of a folder, or of a single
  // file bound onto a path): it belongs to another file system.
  if (parent_device && *parent_device != static_cast<std::uint64_t>(st.st_dev)) {
    m.attributes |= kAttributeReparsePoint;
    m.reparse_tag = kReparseTagMountPoint;
  }
  return m;
}

platform::host::EntryStatus entry_status_from_stat(const struct stat& st) {
  platform::host::EntryStatus status;
  status.identity = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  status.mode = st.st_mode;
  status.size = static_cast<std::uint64_t>(st.st_size);
  status.allocated_bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;  // st_blocks is in 512-byte units
  status.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  status.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  status.link_count = static_cast<std::uint64_t>(st.st_nlink);
  return status;
}

}  // namespace quillmere::platform::linux::fs
