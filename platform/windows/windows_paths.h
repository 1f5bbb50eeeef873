#pragma once

// Windows path comparison for the Windows logic of this process: the texts of
// path/windows_path.h with short (8.3) components expanded through the
// process's Windows facilities (the stand-in's folders on Linux).

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::platform::windows {

// The comparison form: verbatim prefix stripped, short components expanded
// through the nearest existing folder, "/" turned into "\", trailing separators
// removed (a bare drive keeps its root), lower-cased with the full Unicode
// mapping. Never fails.
[[nodiscard]] std::string normalize_windows_path(std::string_view path);
[[nodiscard]] bool windows_paths_equal(std::string_view a, std::string_view b);
[[nodiscard]] bool windows_path_is_within(std::string_view path, std::string_view root);
[[nodiscard]] std::optional<std::string> windows_path_strip_root(std::string_view path, std::string_view root);
// The display text without a verbatim prefix.
[[nodiscard]] std::string strip_verbatim_path_prefix(std::string_view path);

// The platform entries by which the rest of the program reaches these.
[[nodiscard]] inline std::string platform_normalize_path(std::string_view path) { return normalize_windows_path(path); }
[[nodiscard]] inline bool platform_paths_equal(std::string_view a, std::string_view b) {
  return windows_paths_equal(a, b);
}
[[nodiscard]] inline std::string platform_strip_verbatim_prefix(std::string_view path) {
  return strip_verbatim_path_prefix(path);
}

}  // namespace quillmere::platform::windows
