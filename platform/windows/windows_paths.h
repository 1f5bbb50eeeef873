#pragma once

// Windows path comparison for the Windows logic: the texts of
// path/windows_path.h with short (8.3) components expanded through the folders
// of the Windows machine handed in (the stand-in's folders on Linux); a machine
// without path mapping expands nothing.

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::platform::windows::api {
struct WindowsApi;
}  // namespace quillmere::platform::windows::api

namespace quillmere::platform::windows {

// The comparison form: verbatim prefix stripped, short components expanded
// through the nearest existing folder, "/" turned into "\", trailing separators
// removed (a bare drive keeps its root), lower-cased with the full Unicode
// mapping. Never fails.
[[nodiscard]] std::string normalize_windows_path(const api::WindowsApi& windows, std::string_view path);
[[nodiscard]] bool windows_paths_equal(const api::WindowsApi& windows, std::string_view a, std::string_view b);
[[nodiscard]] bool windows_path_is_within(const api::WindowsApi& windows, std::string_view path, std::string_view root);
[[nodiscard]] std::optional<std::string> windows_path_strip_root(const api::WindowsApi& windows, std::string_view path,
                                                                 std::string_view root);
// The display text without a verbatim prefix.
[[nodiscard]] std::string strip_verbatim_path_prefix(std::string_view path);

// The platform entry by which the rest of the program reaches it.
[[nodiscard]] inline std::string platform_strip_verbatim_prefix(std::string_view path) {
  return strip_verbatim_path_prefix(path);
}

}  // namespace quillmere::platform::windows
