#pragma once

// Lookup forms of the names a project-marker scan is asked for. Entry names are
// compared folding only the ASCII letters, the way the directory listings of
// the supported file systems compare them for these names; every other byte,
// and every non-ASCII character, must match as it stands.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillmere::core::cleanup::project_artifacts {

// `text` with A-Z changed to a-z and nothing else changed.
[[nodiscard]] std::string ascii_lowercase(std::string_view text);

// Inserts the ASCII lower-cased copy of each name; repeated names collapse.
void lowercase_names_into_set(const std::vector<std::string>& names, std::unordered_set<std::string>& set);

// Appends the ASCII lower-cased copy of each name, in order.
void lowercase_names_into_list(const std::vector<std::string>& names, std::vector<std::string>& list);

// The UTF-16 code units of a UTF-8 text (characters above U+FFFF as surrogate pairs), with no
// terminating NUL; the directory-pattern form the Windows enumeration takes. Bytes that are not
// UTF-8 become U+FFFD.
[[nodiscard]] std::u16string encode_utf16_units(std::string_view text);

// The marker, suffix and skip sets of one scan request, already lower-cased.
struct MarkerNameSets {
  std::unordered_set<std::string> names;
  std::vector<std::string> suffixes;
  std::unordered_set<std::string> skipped_directories;

  [[nodiscard]] static MarkerNameSets build(const std::vector<std::string>& marker_names,
                                            const std::vector<std::string>& marker_suffixes,
                                            const std::vector<std::string>& skipped_directory_names);

  // Whether a file of this name marks a project: its lower-cased name is a marker name or
  // ends with a marker suffix.
  [[nodiscard]] bool is_marker_file(std::string_view name) const;
  // Whether the scan may enter a directory of this name: never one whose name starts with
  // "." and never a skipped name.
  [[nodiscard]] bool may_enter_directory(std::string_view name) const;
};

}  // namespace quillmere::core::cleanup::project_artifacts
