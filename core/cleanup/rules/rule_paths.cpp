#include "core/cleanup/rules/rule_paths.h"

#include <filesystem>

#include "core/shared/paths/host_path.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::core::cleanup::rules {

namespace wp = platform::windows::path;
namespace hp = shared::paths;

std::string rule_normalize_path(PathDialect dialect, std::string_view path) {
  return dialect == PathDialect::windows ? wp::normalize_windows_path(path) : hp::platform_normalize_path_text(path);
}

bool rule_paths_equal(PathDialect dialect, std::string_view a, std::string_view b) {
  return dialect == PathDialect::windows ? wp::windows_paths_equal(a, b)
                                         : hp::platform_normalize_path_text(a) == hp::platform_normalize_path_text(b);
}

bool rule_path_is_within(PathDialect dialect, std::string_view path, std::string_view base) {
  return dialect == PathDialect::windows ? wp::windows_path_is_within(path, base)
                                         : hp::platform_path_text_is_within(path, base);
}

bool rule_normalized_path_is_within(PathDialect dialect, std::string_view path, std::string_view base) {
  if (path == base) return true;
  if (dialect == PathDialect::windows) {
    if (!path.starts_with(base)) return false;
    return (!base.empty() && base.back() == '\\') || path[base.size()] == '\\';
  }
  if (base.empty() || path.size() <= base.size() || !path.starts_with(base)) return false;
  return base.back() == '/' || path[base.size()] == '/';
}

std::optional<std::vector<std::string>> rule_relative_components(PathDialect dialect, std::string_view path,
                                                                 std::string_view base) {
  if (!rule_path_is_within(dialect, path, base)) return std::nullopt;
  std::vector<std::string> components;
  if (dialect == PathDialect::windows) {
    const wp::WindowsPath full{std::string(path)};
    const wp::WindowsPath root{std::string(base)};
    const auto all = full.components();
    const auto skip = root.components().size();
    if (skip > all.size()) return std::nullopt;
    for (std::size_t i = skip; i < all.size(); ++i) components.emplace_back(all[i]);
    return components;
  }
  return hp::platform_relative_components(path, base);
}

bool rule_path_is_absolute(PathDialect dialect, std::string_view path) {
  if (dialect == PathDialect::windows) return wp::WindowsPath(std::string(path)).is_absolute();
  return path.starts_with('/');
}

std::string rule_path_join(PathDialect dialect, std::string_view base, std::string_view component) {
  const char separator = dialect == PathDialect::windows ? '\\' : '/';
  std::string out(base);
  if (out.empty() || (out.back() != separator && !(dialect == PathDialect::windows && out.back() == '/'))) {
    out += separator;
  }
  out += component;
  return out;
}

std::size_t rule_path_depth(PathDialect dialect, std::string_view path) {
  if (dialect == PathDialect::windows) {
    const wp::WindowsPath p{std::string(path)};
    std::size_t depth = p.components().size();
    const auto root = p.root();
    if (!root.empty()) {
      const bool has_separator = root.back() == '\\' || root.back() == '/';
      depth += (root.size() > 1 || !has_separator) ? 1 : 0;  // the prefix ("C:", "\\server\share")
      depth += has_separator ? 1 : 0;
    }
    return depth;
  }
  const std::string normal = hp::platform_normalize_path_text(path);
  if (normal == ".") return 1;
  std::size_t depth = normal.starts_with('/') ? 1 : 0;  // the root, as a path object counts it
  for (std::size_t i = 0; i < normal.size(); ++i) {
    if (normal[i] != '/' && (i == 0 || normal[i - 1] == '/')) ++depth;
  }
  return depth;
}

std::string rule_path_topmost(PathDialect dialect, std::string_view path) {
  if (dialect == PathDialect::windows) {
    const wp::WindowsPath p{std::string(path)};
    std::string root(p.root());
    return root.empty() ? std::string(path) : root;
  }
  return path.starts_with('/') ? std::string("/") : std::string(path);
}

std::string rule_display_path(PathDialect dialect, std::string_view path) {
  if (dialect == PathDialect::windows) {
    std::string text = wp::strip_verbatim_path_prefix(path);
    return hp::bounded_display_path(std::filesystem::path(text));
  }
  return hp::bounded_display_path(std::filesystem::path(path));
}

std::string_view rule_path_file_name(PathDialect dialect, std::string_view path) {
  const auto last = dialect == PathDialect::windows ? path.find_last_of("\\/") : path.find_last_of('/');
  std::string_view name = last == std::string_view::npos ? path : path.substr(last + 1);
  if (name.empty() || name == "." || name == "..") return {};
  if (dialect == PathDialect::windows && name.size() == 2 && name[1] == ':') return {};
  return name;
}

}  // namespace quillmere::core::cleanup::rules
