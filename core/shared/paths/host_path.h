#pragma once

// Comparison, containment and display of host paths. Host paths are POSIX
// paths of this machine: compared byte for byte, no case folding. Everything
// here is lexical; nothing touches the file system (see platform/linux/fs for
// link checks and identities). Windows path texts have their own rules in
// platform/windows/path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::core::shared::paths {

// The comparison form: repeated separators collapsed, "." components dropped,
// trailing separators removed ("/" stays "/"). ".." is kept: resolving it
// without the file system could step out of a link's target. Never fails.
[[nodiscard]] std::string platform_normalize_path(const std::filesystem::path& path);
// The text forms of the comparisons below. A deep path made into a path object
// holds one element per component; the walks name entries by text and would
// otherwise build such an object for every entry they look at.
[[nodiscard]] std::string platform_normalize_path_text(std::string_view text);
[[nodiscard]] bool platform_path_text_is_within(std::string_view path, std::string_view root);
[[nodiscard]] std::optional<std::vector<std::string>> platform_relative_components(std::string_view path,
                                                                                   std::string_view base);

// True when the comparison forms are byte-equal.
[[nodiscard]] bool platform_paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// True when the path equals the root or continues it after a separator; a
// path is within itself. "/a/bc" is not within "/a/b".
[[nodiscard]] bool platform_path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The components of the path after those of the base: empty when the two are
// equal, nothing when the path is not within the base.
[[nodiscard]] std::optional<std::filesystem::path> platform_relative_path(const std::filesystem::path& path,
                                                                          const std::filesystem::path& base);

// The display text of a path: invalid UTF-8 replaced by U+FFFD. A display text
// is for showing only; it may not name the same file (see PathIdentity).
[[nodiscard]] std::string platform_strip_verbatim_prefix(const std::filesystem::path& path);

// The key by which listings of paths are sorted: the display text with "\"
// turned into "/", lower-cased with the full Unicode mapping. Keys compare byte
// for byte, a key that is a prefix of another first (std::string ordering).
[[nodiscard]] std::string path_ordering_key(std::string_view path_text);

// The display text bounded to 8,192 characters for log lines.
[[nodiscard]] std::string bounded_display_path(const std::filesystem::path& path);

}  // namespace quillmere::core::shared::paths
