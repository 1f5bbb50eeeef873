#include "platform/linux/fs/link_free_path.h"

#include <optional>

#include "platform/error/io_error.h"

namespace quillmere::platform::linux::fs {

using error::make_platform_error;
using error::PlatformError;
using error::PlatformErrorCode;

namespace {

std::expected<std::filesystem::path, PlatformError> make_absolute(const std::filesystem::path& path,
                                                                  const HostFileSystem& host) {
  if (path.is_absolute()) {
    return path;
  }
  auto current = host.current_directory();
  if (!current) {
    return std::unexpected(error::platform_error_from_errno("locate current directory", current.error()));
  }
  return *current / path;
}

}  // namespace

std::expected<void, PlatformError> ensure_path_has_no_links(const std::filesystem::path& path,
                                                            const HostFileSystem& host) {
  auto absolute = make_absolute(path, host);
  if (!absolute) {
    return std::unexpected(absolute.error());
  }
  // Walk the components as written, so that a link followed by ".." is still seen.
  std::filesystem::path prefix;
  std::optional<EntryStatus> parent;
  for (const auto& component : *absolute) {
    prefix /= component;
    if (component.empty() || component == ".") {
      continue;
    }
    auto status = host.symlink_status(prefix);
    if (!status) {
      return std::unexpected(error::platform_error_from_errno("validate path metadata", status.error()));
    }
    if (component != ".." && parent) {
      if (status->is_symlink()) {
        return std::unexpected(make_platform_error(PlatformErrorCode::InvalidPath, std::string(kPathContainsLink)));
      }
      if (status->identity.device != parent->identity.device) {
        auto type = host.file_system_type(prefix);
        if (!type) {
          return std::unexpected(error::platform_error_from_errno("validate path metadata", type.error()));
        }
        if (is_foreign_file_system(*type)) {
          return std::unexpected(make_platform_error(PlatformErrorCode::InvalidPath, std::string(kPathContainsLink)));
        }
      }
    }
    parent = *status;
  }
  return {};
}

std::expected<std::filesystem::path, PlatformError> canonicalize_path_without_links(const std::filesystem::path& path,
                                                                                    const HostFileSystem& host) {
  if (auto checked = ensure_path_has_no_links(path, host); !checked) {
    return std::unexpected(checked.error());
  }
  auto first = host.canonical(path);
  if (!first) {
    return std::unexpected(error::platform_error_from_errno("access path", first.error()));
  }
  if (auto checked = ensure_path_has_no_links(*first, host); !checked) {
    return std::unexpected(checked.error());
  }
  auto second = host.canonical(*first);
  if (!second) {
    return std::unexpected(error::platform_error_from_errno("revalidate path", second.error()));
  }
  if (*first != *second) {
    return std::unexpected(make_platform_error(PlatformErrorCode::ItemChanged, "path changed during validation"));
  }
  return *second;
}

std::expected<std::filesystem::path, PlatformError> resolve_directory_entry(std::string_view path_text,
                                                                            const HostFileSystem& host) {
  const std::filesystem::path path(path_text);
  if (!path.is_absolute()) {
    return std::unexpected(make_platform_error(PlatformErrorCode::InvalidPath, "directory entry must be absolute"));
  }
  auto first = canonicalize_path_without_links(path, host);
  if (!first) {
    return std::unexpected(first.error());
  }
  auto first_status = host.symlink_status(*first);
  if (!first_status) {
    return std::unexpected(error::platform_error_from_errno("inspect directory entry", first_status.error()));
  }
  if (!first_status->is_directory()) {
    return std::unexpected(
        make_platform_error(PlatformErrorCode::InvalidPath, "directory entry target is not a directory"));
  }
  auto second = canonicalize_path_without_links(path, host);
  if (!second) {
    return std::unexpected(second.error());
  }
  auto second_status = host.symlink_status(*second);
  if (*second != *first || !second_status || second_status->identity != first_status->identity ||
      !second_status->is_directory()) {
    return std::unexpected(
        make_platform_error(PlatformErrorCode::ItemChanged, "directory entry changed during resolution"));
  }
  return *second;
}

}  // namespace quillmere::platform::linux::fs
