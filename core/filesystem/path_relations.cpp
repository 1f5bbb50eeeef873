#include "core/filesystem/path_relations.h"

#include "core/shared/paths/host_path.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::core::filesystem {
namespace {

bool is_host_path(std::string_view p) { return !p.empty() && p.front() == '/'; }

}  // namespace

bool paths_equal(std::string_view a, std::string_view b) {
  if (is_host_path(a) || is_host_path(b)) return shared::paths::platform_paths_equal(a, b);
  return platform::windows::path::windows_paths_equal(a, b);
}

bool path_is_within(std::string_view path, std::string_view root) {
  if (is_host_path(path) || is_host_path(root)) return shared::paths::platform_path_is_within(path, root);
  return platform::windows::path::windows_path_is_within(path, root);
}

}  // namespace quillmere::core::filesystem
