#pragma once

// The host side of checking a folder the user names for a cleanup rule.

#include <expected>
#include <filesystem>

#include "platform/error/platform_error.h"

namespace quillmere::platform::cleanup {

// The folder's canonical path, when it and every ancestor are free of links
// and foreign mounts and it is a directory; else the failure, whose
// diagnostic names it ("the custom cleanup root must be a directory" for a
// folder that is not one).
[[nodiscard]] std::expected<std::filesystem::path, error::PlatformError> canonical_link_free_directory(
    const std::filesystem::path& folder);

}  // namespace quillmere::platform::cleanup
