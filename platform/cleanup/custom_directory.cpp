#include "platform/cleanup/custom_directory.h"

#include "platform/host/file_system.h"
#include "platform/host/paths.h"

namespace quillmere::platform::cleanup {

std::expected<std::filesystem::path, error::PlatformError> canonical_link_free_directory(
    const std::filesystem::path& folder) {
  if (auto linked = host::ensure_path_has_no_links(folder); !linked) return std::unexpected(linked.error());
  const auto status = host::symlink_status(folder);
  if (!status) {
    return std::unexpected(error::make_platform_error(error::PlatformErrorCode::Io, status.error().message,
                                                      error::MutationState::NotAttempted));
  }
  if (!status->is_directory()) {
    return std::unexpected(error::make_platform_error(error::PlatformErrorCode::InvalidPath,
                                                      "the custom cleanup root must be a directory",
                                                      error::MutationState::NotAttempted));
  }
  return host::canonicalize_path_without_links(folder);
}

}  // namespace quillmere::platform::cleanup
