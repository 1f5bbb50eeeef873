#include "platform/windows/windows_paths.h"

#include "platform/windows/api/windows_api.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::platform::windows {
namespace {

path::ShortNameExpander machine_expander(const api::WindowsApi& windows) {
  const api::WindowsPathMapper* mapper = windows.paths;
  if (mapper == nullptr) return {};
  return api::short_name_expander(*mapper);
}

}  // namespace

std::string normalize_windows_path(const api::WindowsApi& windows, std::string_view path) {
  return path::normalize_windows_path(path, machine_expander(windows));
}

bool windows_paths_equal(const api::WindowsApi& windows, std::string_view a, std::string_view b) {
  return path::windows_paths_equal(a, b, machine_expander(windows));
}

bool windows_path_is_within(const api::WindowsApi& windows, std::string_view path, std::string_view root) {
  return path::windows_path_is_within(path, root, machine_expander(windows));
}

std::optional<std::string> windows_path_strip_root(const api::WindowsApi& windows, std::string_view path,
                                                   std::string_view root) {
  return path::windows_path_strip_root(path, root, machine_expander(windows));
}

std::string strip_verbatim_path_prefix(std::string_view path) { return path::strip_verbatim_path_prefix(path); }

}  // namespace quillmere::platform::windows
