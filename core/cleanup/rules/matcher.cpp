#include "core/cleanup/rules/matcher.h"

#include <algorithm>
#include <limits>

#include <unicode/utf8.h>

#include "base/text/utf8_text.h"
#include "core/cleanup/rules/rule_paths.h"
#include "platform/host/clock.h"

namespace quillmere::core::cleanup::rules {

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool is_separator(PathDialect dialect, char c) { return c == '/' || (dialect == PathDialect::windows && c == '\\'); }

std::string_view entry_name(PathDialect dialect, std::string_view entry) {
  while (entry.size() > 1 && is_separator(dialect, entry.back())) entry.remove_suffix(1);
  while (entry.size() > 2 && entry.back() == '.' && is_separator(dialect, entry[entry.size() - 2])) {
    entry.remove_suffix(2);
    while (entry.size() > 1 && is_separator(dialect, entry.back())) entry.remove_suffix(1);
  }
  return rule_path_file_name(dialect, entry);
}

// Calls `visit` for each component of the entry below the root until it
// returns true. Returns nothing when the entry is not below the root, else
// whether a visit returned true. `count` receives the number of components.
template <class Visit>
std::optional<bool> walk_relative(PathDialect dialect, std::string_view root, std::string_view entry, Visit&& visit,
                                  std::size_t* count = nullptr) {
  std::string_view trimmed_root = root;
  while (trimmed_root.size() > 1 && is_separator(dialect, trimmed_root.back())) trimmed_root.remove_suffix(1);
  bool fast = entry.size() >= trimmed_root.size();
  for (std::size_t i = 0; fast && i < trimmed_root.size(); ++i) {
    const char a = entry[i], b = trimmed_root[i];
    const bool same = dialect == PathDialect::windows
                          ? (fold(a) == fold(b) || (is_separator(dialect, a) && is_separator(dialect, b)))
                          : a == b;
    if (!same || static_cast<unsigned char>(b) >= 0x80) fast = fast && same;
  }
  const bool root_is_bare = !trimmed_root.empty() && is_separator(dialect, trimmed_root.back());
  if (fast && entry.size() > trimmed_root.size() && !root_is_bare &&
      !is_separator(dialect, entry[trimmed_root.size()])) {
    fast = false;
  }
  if (fast) {
    std::string_view rest = entry.substr(trimmed_root.size());
    std::size_t n = 0;
    while (!rest.empty()) {
      while (!rest.empty() && is_separator(dialect, rest.front())) rest.remove_prefix(1);
      if (rest.empty()) break;
      std::size_t end = 0;
      while (end < rest.size() && !is_separator(dialect, rest[end])) ++end;
      const std::string_view part = rest.substr(0, end);
      rest.remove_prefix(end);
      if (part == ".") continue;
      ++n;
      if (visit(part)) {
        if (count) *count = n;
        return true;
      }
    }
    if (count) *count = n;
    return false;
  }
  // Spellings that differ beyond ASCII case: the full path comparison decides.
  const auto components = rule_relative_components(dialect, entry, root);
  if (!components) return std::nullopt;
  if (count) *count = components->size();
  for (const auto& part : *components) {
    if (visit(std::string_view(part))) return true;
  }
  return false;
}

// The entry's own last change, or a later one of a folder between it and the root.
platform::host::WallTime arrival_time(PathDialect dialect, std::string_view root, std::string_view entry,
                                                   const EntryMetadata& metadata) {
  auto newest = metadata.last_change;
  if (metadata.folder_changes.empty()) return newest;
  std::size_t depth = 0;
  if (!walk_relative(
          dialect, root, entry, [](std::string_view) { return false; }, &depth))
    return newest;
  // The entry is component `depth` below the root: the `depth - 1` folders above it lie between.
  const auto between = std::min(depth > 0 ? depth - 1 : 0, metadata.folder_changes.size());
  for (const auto& change : metadata.folder_changes.last(between)) newest = std::max(newest, change);
  return newest;
}

bool older_or_newer(PathDialect dialect, std::string_view root, std::string_view entry, const EntryMetadata& metadata,
                    std::uint64_t days, bool older, platform::host::WallTime now) {
  const auto arrived = arrival_time(dialect, root, entry, metadata);
  if (arrived > now) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - arrived).count();
  const std::uint64_t seconds = static_cast<std::uint64_t>(elapsed);
  std::uint64_t threshold = std::numeric_limits<std::uint64_t>::max();
  if (days <= threshold / 86'400) threshold = days * 86'400;
  return older ? seconds >= threshold : seconds < threshold;
}

bool evaluate_kind(PathDialect dialect, std::string_view root, std::string_view entry, const EntryMetadata& metadata,
                   const CompiledMatcher& matcher, platform::host::WallTime now);

bool evaluate(PathDialect dialect, std::string_view root, std::string_view entry, const EntryMetadata& metadata,
              const CompiledMatcher& matcher, platform::host::WallTime now) {
  const CompiledMatcher* node = &matcher;
  bool invert = false;
  while (node->kind == CompiledMatcherKind::not_) {
    invert = !invert;
    if (node->children.empty()) return invert ? false : true;
    node = &node->children.front();
  }
  return evaluate_kind(dialect, root, entry, metadata, *node, now) != invert;
}

bool evaluate_kind(PathDialect dialect, std::string_view root, std::string_view entry, const EntryMetadata& metadata,
                   const CompiledMatcher& matcher, platform::host::WallTime now) {
  using K = CompiledMatcherKind;
  switch (matcher.kind) {
    case K::all:
      return true;
    case K::file_only:
      if ((metadata.attributes & kAttributeReparsePoint) != 0 &&
          (metadata.reparse_tag & kReparseTagNameSurrogate) != 0) {
        return false;
      }
      return (metadata.attributes & kAttributeDirectory) == 0;
    case K::name_equals: {
      const auto name = entry_name(dialect, entry);
      if (name.empty() || !base::text::is_valid_utf8(name)) return false;
      return std::any_of(matcher.values.begin(), matcher.values.end(),
                         [&](const std::string& v) { return ascii_iequals(v, name); });
    }
    case K::name_glob: {
      const auto name = entry_name(dialect, entry);
      if (name.empty() || !base::text::is_valid_utf8(name)) return false;
      return std::any_of(matcher.values.begin(), matcher.values.end(),
                         [&](const std::string& v) { return name_glob_matches(v, name); });
    }
    case K::extension_in: {
      const auto name = entry_name(dialect, entry);
      const auto dot = name.rfind('.');
      if (name.empty() || dot == std::string_view::npos || dot == 0) return false;
      const auto extension = name.substr(dot + 1);
      if (!base::text::is_valid_utf8(extension)) return false;
      return std::any_of(matcher.values.begin(), matcher.values.end(), [&](const std::string& v) {
        std::string_view wanted = v;
        while (wanted.starts_with('.')) wanted.remove_prefix(1);
        return ascii_iequals(wanted, extension);
      });
    }
    case K::path_segment_in: {
      auto visit = [&](std::string_view part) {
        if (!base::text::is_valid_utf8(part)) return false;
        return std::any_of(matcher.values.begin(), matcher.values.end(),
                           [&](const std::string& v) { return ascii_iequals(v, part); });
      };
      auto below = walk_relative(dialect, root, entry, visit);
      if (below) return *below;
      // Not below the root: the whole path takes part, its prefix and root included.
      if (dialect == PathDialect::host) {
        if (entry.starts_with('/') && visit("/")) return true;
        return walk_relative(dialect, "/", entry, visit).value_or(false);
      }
      std::size_t start = 0;
      if (entry.size() >= 2 && entry[1] == ':') {
        if (visit(entry.substr(0, 2))) return true;
        start = 2;
      }
      if (start < entry.size() && is_separator(dialect, entry[start]) && visit("\\")) return true;
      std::string_view rest = entry.substr(start);
      while (!rest.empty()) {
        while (!rest.empty() && is_separator(dialect, rest.front())) rest.remove_prefix(1);
        std::size_t end = 0;
        while (end < rest.size() && !is_separator(dialect, rest[end])) ++end;
        if (end > 0 && visit(rest.substr(0, end))) return true;
        rest.remove_prefix(end);
      }
      return false;
    }
    case K::older_than_days:
      return older_or_newer(dialect, root, entry, metadata, matcher.number, true, now);
    case K::newer_than_days:
      return older_or_newer(dialect, root, entry, metadata, matcher.number, false, now);
    case K::larger_than_bytes:
      return metadata.size > matcher.number;
    case K::smaller_than_bytes:
      return metadata.size < matcher.number;
    case K::max_depth: {
      std::size_t depth = 0;
      const auto below = walk_relative(
          dialect, root, entry, [](std::string_view) { return false; }, &depth);
      if (!below) return false;
      return depth <= matcher.number;
    }
    case K::all_of:
      return std::all_of(matcher.children.begin(), matcher.children.end(),
                         [&](const CompiledMatcher& c) { return evaluate(dialect, root, entry, metadata, c, now); });
    case K::any_of:
      return std::any_of(matcher.children.begin(), matcher.children.end(),
                         [&](const CompiledMatcher& c) { return evaluate(dialect, root, entry, metadata, c, now); });
    case K::not_:
      return evaluate(dialect, root, entry, metadata, matcher, now);
  }
  return false;
}

}  // namespace

bool name_glob_matches(std::string_view pattern, std::string_view name) {
  const auto* p_bytes = reinterpret_cast<const std::uint8_t*>(pattern.data());
  const auto* n_bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto p_size = static_cast<std::int32_t>(pattern.size());
  const auto n_size = static_cast<std::int32_t>(name.size());
  std::int32_t p = 0, n = 0;
  std::int32_t star_p = -1, star_n = 0;
  auto fold32 = [](UChar32 c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
  while (n < n_size) {
    UChar32 pc = -1;
    std::int32_t p_next = p;
    if (p < p_size) U8_NEXT(p_bytes, p_next, p_size, pc);
    UChar32 nc = 0;
    std::int32_t n_next = n;
    U8_NEXT(n_bytes, n_next, n_size, nc);
    if (p < p_size && pc == '*') {
      star_p = p_next;
      star_n = n;
      p = p_next;
      continue;
    }
    if (p < p_size && (pc == '?' || fold32(pc) == fold32(nc))) {
      p = p_next;
      n = n_next;
      continue;
    }
    if (star_p < 0) return false;
    std::int32_t advanced = star_n;
    UChar32 skipped = 0;
    U8_NEXT(n_bytes, advanced, n_size, skipped);
    star_n = advanced;
    n = advanced;
    p = star_p;
  }
  while (p < p_size && pattern[static_cast<std::size_t>(p)] == '*') ++p;
  return p == p_size;
}

bool evaluate_cleanup_matcher(PathDialect dialect, std::string_view root, std::string_view entry,
                              const EntryMetadata& metadata, const CompiledMatcher& matcher,
                              platform::host::WallTime now) {
  return evaluate(dialect, root, entry, metadata, matcher, now);
}

std::optional<std::uint64_t> matcher_max_depth_limit(const CompiledMatcher& matcher) {
  switch (matcher.kind) {
    case CompiledMatcherKind::max_depth:
      return matcher.number;
    case CompiledMatcherKind::all_of: {
      std::optional<std::uint64_t> limit;
      for (const auto& child : matcher.children) {
        if (auto l = matcher_max_depth_limit(child)) limit = limit ? std::min(*limit, *l) : *l;
      }
      return limit;
    }
    case CompiledMatcherKind::any_of: {
      if (matcher.children.empty()) return std::nullopt;
      std::uint64_t limit = 0;
      for (const auto& child : matcher.children) {
        auto l = matcher_max_depth_limit(child);
        if (!l) return std::nullopt;
        limit = std::max(limit, *l);
      }
      return limit;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace quillmere::core::cleanup::rules
