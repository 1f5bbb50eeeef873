#include "platform/windows/windows_paths.h"

#include "platform/windows/api/windows_api.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::platform::windows {
namespace {

path::ShortNameExpander process_expander() {
  const api::WindowsPathMapper* mapper = api::windows_api().paths;
  if (mapper == nullptr) return {};
  return api::short_name_expander(*mapper);
}

}  // namespace

std::string normalize_windows_path(std::string_view path) {
  return path::normalize_windows_path(path, process_expander());
}

bool windows_paths_equal(std::string_view a, std::string_view b) {
  return path::windows_paths_equal(a, b, process_expander());
}

bool windows_path_is_within(std::string_view path, std::string_view root) {
  return path::windows_path_is_within(path, root, process_expander());
}

std::optional<std::string> windows_path_strip_root(std::string_view path, std::string_view root) {
  return path::windows_path_strip_root(path, root, process_expander());
}

std::string strip_verbatim_path_prefix(std::string_view path) { return path::strip_verbatim_path_prefix(path); }

}  // namespace quillmere::platform::windows
