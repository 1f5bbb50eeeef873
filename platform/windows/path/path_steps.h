#pragma once

// Two small path steps shared by the path-safety checks and the relative-path helpers: listing a
// path with all its parents, and rebuilding the part of a path below a number of leading components.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/path/windows_path.h"

namespace quillmere::platform::windows::path {

// The path itself, then its parent, and so on up to a path without a parent ("/a/b", "/a", "/");
// a single relative name ends with the empty path. Checks walk the list from its end, the
// outermost folder first.
std::vector<std::filesystem::path> collect_path_ancestors(const std::filesystem::path& path);
// The same for Windows path texts ("C:\a\b", "C:\a", "C:\").
std::vector<WindowsPath> collect_windows_path_ancestors(const WindowsPath& path);

// The components after the first `skipped` (the prefix and the root separator count as one each),
// joined with "\"; empty when none remain.
std::string rebuild_path_after_components(const WindowsPath& path, std::size_t skipped);

// The part of a path strictly below a root, both in comparison form (so in lower case); nothing when
// the path is not below the root or equals it.
std::optional<std::string> windows_relative_path(std::string_view path, std::string_view root);

}  // namespace quillmere::platform::windows::path
