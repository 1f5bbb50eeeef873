#include "platform/windows/path/path_steps.h"

namespace quillmere::platform::windows::path {
namespace {

namespace fs = std::filesystem;

// How many components the prefix and the root separator of a Windows path make.
std::size_t root_component_count(const WindowsPath& path) {
  const auto root = path.root();
  if (root.empty()) return 0;
  const bool has_prefix = path.prefix_kind() != WindowsPathPrefixKind::None;
  const bool has_separator = root.ends_with('\\') || root.ends_with('/');
  return static_cast<std::size_t>(has_prefix) + static_cast<std::size_t>(has_separator);
}

}  // namespace

std::vector<fs::path> collect_path_ancestors(const fs::path& path) {
  std::vector<fs::path> ancestors{path};
  for (fs::path current = path; current.has_relative_path();) {
    current = current.parent_path();
    ancestors.push_back(current);
    if (current.empty()) break;
  }
  return ancestors;
}

std::vector<WindowsPath> collect_windows_path_ancestors(const WindowsPath& path) {
  std::vector<WindowsPath> ancestors{path};
  for (auto parent = path.parent(); parent; parent = parent->parent()) ancestors.push_back(*parent);
  return ancestors;
}

std::string rebuild_path_after_components(const WindowsPath& path, std::size_t skipped) {
  const std::size_t leading = root_component_count(path);
  const auto components = path.components();
  std::string rebuilt;
  for (std::size_t index = skipped > leading ? skipped - leading : 0; index < components.size(); ++index) {
    if (!rebuilt.empty()) rebuilt += '\\';
    rebuilt += components[index];
  }
  return rebuilt;
}

std::optional<std::string> windows_relative_path(std::string_view path, std::string_view root) {
  if (!windows_path_is_within(path, root) || windows_paths_equal(path, root)) {
    return std::nullopt;
  }
  const WindowsPath normalized_path(normalize_windows_path(path));
  const WindowsPath normalized_root(normalize_windows_path(root));
  const auto skipped = root_component_count(normalized_root) + normalized_root.components().size();
  auto relative = rebuild_path_after_components(normalized_path, skipped);
  if (relative.empty()) return std::nullopt;
  return relative;
}

}  // namespace quillmere::platform::windows::path
