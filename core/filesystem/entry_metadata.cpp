#include "core/filesystem/entry_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace quillmere::core::filesystem {

EntryMetadata entry_metadata_from_stat(const struct stat& st, std::optional<std::uint64_t> parent_device) {
  EntryMetadata m;
  m.logical_bytes = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  m.allocated_bytes = st.st_blocks > 0 ? static_cast<std::uint64_t>(st.st_blocks) * 512U : 0;
  m.modified_seconds = st.st_mtim.tv_sec;
  m.modified_nanoseconds = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  m.device = st.st_dev;
  m.inode = st.st_ino;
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

std::expected<EntryMetadata, int> read_entry_metadata_at(int directory_fd, const char* name,
                                                         std::optional<std::uint64_t> parent_device) {
  struct stat st {};
  if (::fstatat(directory_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return entry_metadata_from_stat(st, parent_device);
}

std::expected<EntryMetadata, int> read_path_metadata(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return entry_metadata_from_stat(st, std::nullopt);
}

}  // namespace quillmere::core::filesystem
