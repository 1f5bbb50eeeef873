#pragma once

// Whether a folder may be the root of a cleanup: never a volume root, a
// protected system location, or a folder that holds the user's own folders;
// for deletion also never an application's installation folder.

#include <expected>
#include <filesystem>
#include <string_view>

#include "core/shared/protected_paths/protected_paths.h"
#include "platform/error/platform_error.h"

namespace quillmere::core::shared::protected_paths {

// Host roots (canonical paths).
[[nodiscard]] std::expected<void, platform::error::PlatformError> validate_cleanup_root(
    const std::filesystem::path& root, const HostProtectionContext& context);
[[nodiscard]] std::expected<void, platform::error::PlatformError> validate_cleanup_deletion_root(
    const std::filesystem::path& root, const HostProtectionContext& context);

// A host root with the links among its ancestors resolved, so that a cache or a
// home reached through a link is scanned, checked and cleaned where it really
// is. The root's own last component is kept as it is: a root that is itself a
// link stays one and is refused as such. Ancestors that do not exist are kept
// lexically; a relative path is returned unchanged.
[[nodiscard]] std::filesystem::path resolve_cleanup_root_ancestors(const std::filesystem::path& root);

// Windows roots, with the user's profile folder.
[[nodiscard]] std::expected<void, platform::error::PlatformError> validate_windows_cleanup_root(
    std::string_view root, std::string_view user_profile);
[[nodiscard]] std::expected<void, platform::error::PlatformError> validate_windows_cleanup_deletion_root(
    std::string_view root, std::string_view user_profile);

}  // namespace quillmere::core::shared::protected_paths
