#include "platform/host/entry_metadata.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/linux/fs/stat_metadata.h"

namespace quillmere::platform::host {

bool EntryStatus::is_directory() const noexcept { return S_ISDIR(mode); }
bool EntryStatus::is_regular_file() const noexcept { return S_ISREG(mode); }
bool EntryStatus::is_symlink() const noexcept { return S_ISLNK(mode); }
std::uint32_t EntryStatus::file_type() const noexcept { return mode & S_IFMT; }

std::expected<EntryMetadata, error::IoError> read_entry_metadata_at(NativeDescriptor directory, const char* name,
                                                                    std::optional<std::uint64_t> parent_device) {
  struct statx st;
  if (const int failure = linux::fs::read_statx_into(directory, name, AT_SYMLINK_NOFOLLOW, st); failure != 0) {
    return std::unexpected(error::IoError::from_errno(failure));
  }
  return linux::fs::entry_metadata_from_statx(st, parent_device);
}

std::expected<EntryMetadata, error::IoError> read_path_metadata(const std::string& path) {
  auto st = linux::fs::read_statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW);
  if (!st) return std::unexpected(error::IoError::from_errno(st.error()));
  return linux::fs::entry_metadata_from_statx(*st, std::nullopt);
}

}  // namespace quillmere::platform::host
