#pragma once

// Path operations of compiled cleanup rules in the dialect of the catalog's
// platform: host paths for the linux (and macos) rules, Windows path texts
// for the windows rules over the stand-in world.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::core::cleanup::rules {

enum class PathDialect : std::uint8_t { host, windows };

[[nodiscard]] std::string rule_normalize_path(PathDialect dialect, std::string_view path);
[[nodiscard]] bool rule_paths_equal(PathDialect dialect, std::string_view a, std::string_view b);
[[nodiscard]] bool rule_path_is_within(PathDialect dialect, std::string_view path, std::string_view base);
// rule_path_is_within() over texts already passed through rule_normalize_path(),
// for checks that compare many paths with one another.
[[nodiscard]] bool rule_normalized_path_is_within(PathDialect dialect, std::string_view normalized_path,
                                                  std::string_view normalized_base);
// Components of `path` after those of `base`, spelled as in `path`: empty when
// equal, nothing when `path` is not within `base`.
[[nodiscard]] std::optional<std::vector<std::string>> rule_relative_components(PathDialect dialect,
                                                                               std::string_view path,
                                                                               std::string_view base);
// An absolute path: "/..." on the host; a drive or UNC prefix with a root separator on Windows.
[[nodiscard]] bool rule_path_is_absolute(PathDialect dialect, std::string_view path);
// Appends one component with the dialect's separator (no doubled separator).
[[nodiscard]] std::string rule_path_join(PathDialect dialect, std::string_view base, std::string_view component);
// Number of components, the prefix and the root separator counting one each.
[[nodiscard]] std::size_t rule_path_depth(PathDialect dialect, std::string_view path);
// The topmost ancestor: "/" or "C:\".
[[nodiscard]] std::string rule_path_topmost(PathDialect dialect, std::string_view path);
// Up to 8,192 characters for log lines.
[[nodiscard]] std::string rule_display_path(PathDialect dialect, std::string_view path);
// The last component, if it is a plain name.
[[nodiscard]] std::string_view rule_path_file_name(PathDialect dialect, std::string_view path);

}  // namespace quillmere::core::cleanup::rules
