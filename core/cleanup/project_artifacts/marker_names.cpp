#include "core/cleanup/project_artifacts/marker_names.h"

#include <algorithm>

#include <unicode/unistr.h>

namespace quillmere::core::cleanup::project_artifacts {

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void lowercase_names_into_set(const std::vector<std::string>& names, std::unordered_set<std::string>& set) {
  for (const auto& name : names) set.insert(ascii_lowercase(name));
}

void lowercase_names_into_list(const std::vector<std::string>& names, std::vector<std::string>& list) {
  for (const auto& name : names) list.push_back(ascii_lowercase(name));
}

std::u16string encode_utf16_units(std::string_view text) {
  const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  return std::u16string(reinterpret_cast<const char16_t*>(unicode.getBuffer()),
                        static_cast<std::size_t>(unicode.length()));
}

MarkerNameSets MarkerNameSets::build(const std::vector<std::string>& marker_names,
                                     const std::vector<std::string>& marker_suffixes,
                                     const std::vector<std::string>& skipped_directory_names) {
  MarkerNameSets sets;
  sets.names.reserve(marker_names.size());
  lowercase_names_into_set(marker_names, sets.names);
  sets.suffixes.reserve(marker_suffixes.size());
  lowercase_names_into_list(marker_suffixes, sets.suffixes);
  sets.skipped_directories.reserve(skipped_directory_names.size());
  lowercase_names_into_set(skipped_directory_names, sets.skipped_directories);
  return sets;
}

bool MarkerNameSets::is_marker_file(std::string_view name) const {
  const std::string lowered = ascii_lowercase(name);
  if (names.contains(lowered)) return true;
  return std::ranges::any_of(suffixes, [&](const std::string& suffix) { return lowered.ends_with(suffix); });
}

bool MarkerNameSets::may_enter_directory(std::string_view name) const {
  if (name.empty() || name.starts_with('.')) return false;
  return !skipped_directories.contains(ascii_lowercase(name));
}

}  // namespace quillmere::core::cleanup::project_artifacts
