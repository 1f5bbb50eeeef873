#include "platform/linux/fs/path_identity.h"

#include "platform/error/io_error.h"

namespace quillmere::platform::linux::fs {

using error::PlatformError;

namespace {

PlatformError item_changed() {
  return error::make_platform_error(error::PlatformErrorCode::ItemChanged, "item changed since it was checked");
}

}  // namespace

std::expected<PathIdentity, PlatformError> capture_path_identity(const std::filesystem::path& path,
                                                                 const HostFileSystem& host) {
  std::filesystem::path absolute = path;
  if (!absolute.is_absolute()) {
    auto current = host.current_directory();
    if (!current) {
      return std::unexpected(error::platform_error_from_errno("locate current directory", current.error()));
    }
    absolute = *current / path;
  }
  auto status = host.symlink_status(absolute);
  if (!status) {
    return std::unexpected(error::platform_error_from_errno("read path identity", status.error()));
  }
  return PathIdentity{absolute, status->identity, status->file_type()};
}

std::expected<void, PlatformError> verify_path_identity(const PathIdentity& expected, const HostFileSystem& host) {
  auto status = host.symlink_status(expected.path);
  if (!status) {
    if (status.error() == ENOENT || status.error() == ENOTDIR) {
      return std::unexpected(item_changed());
    }
    return std::unexpected(error::platform_error_from_errno("read path identity", status.error()));
  }
  if (status->identity != expected.identity || status->file_type() != expected.file_type) {
    return std::unexpected(item_changed());
  }
  return {};
}

std::expected<void, PlatformError> verify_path_identity_for(const PathIdentity& expected,
                                                            const std::filesystem::path& requested,
                                                            const HostFileSystem& host) {
  if (requested.native() != expected.path.native()) {
    return std::unexpected(item_changed());
  }
  return verify_path_identity(expected, host);
}

}  // namespace quillmere::platform::linux::fs
