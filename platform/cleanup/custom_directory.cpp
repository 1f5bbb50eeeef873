#include "platform/cleanup/custom_directory.h"

#include "platform/linux/fs/host_file_system.h"
#include "platform/linux/fs/link_free_path.h"

namespace quillmere::platform::cleanup {

std::expected<std::filesystem::path, error::PlatformError> canonical_link_free_directory(
    const std::filesystem::path& folder) {
  namespace lfs = linux::fs;
  if (auto linked = lfs::ensure_path_has_no_links(folder); !linked) return std::unexpected(linked.error());
  const auto status = lfs::host_file_system().symlink_status(folder);
  if (!status) {
    return std::unexpected(error::make_platform_error(
        error::PlatformErrorCode::Io, std::error_code(status.error(), std::generic_category()).message(),
        error::MutationState::NotAttempted));
  }
  if (!status->is_directory()) {
    return std::unexpected(error::make_platform_error(error::PlatformErrorCode::InvalidPath,
                                                      "the custom cleanup root must be a directory",
                                                      error::MutationState::NotAttempted));
  }
  return lfs::canonicalize_path_without_links(folder);
}

}  // namespace quillmere::platform::cleanup
