#include "platform/host/paths.h"

#include "platform/linux/fs/directory_identities.h"
#include "platform/linux/fs/link_free_path.h"
#include "platform/linux/fs/private_directory.h"

namespace quillmere::platform::host {

namespace lfs = linux::fs;

std::expected<void, error::PlatformError> ensure_path_has_no_links(const std::filesystem::path& path) {
  return lfs::ensure_path_has_no_links(path);
}

std::expected<std::filesystem::path, error::PlatformError> canonicalize_path_without_links(
    const std::filesystem::path& path) {
  return lfs::canonicalize_path_without_links(path);
}

std::expected<std::filesystem::path, error::PlatformError> resolve_directory_entry(std::string_view path_text) {
  return lfs::resolve_directory_entry(path_text);
}

FileSizes file_size_on_disk(const EntryStatus& status) noexcept { return lfs::platform_file_size_on_disk(status); }

std::error_code create_owner_only_directories(const std::filesystem::path& folder) {
  return lfs::create_owner_only_directories(folder);
}

std::error_code create_private_directories(const std::filesystem::path& folder) {
  return lfs::create_private_directories(folder);
}

}  // namespace quillmere::platform::host
