#include "core/filesystem/display_path.h"

#include "core/shared/paths/host_path.h"
#include "platform/error/bounded_text.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::core::filesystem {

std::string display_path_text(std::string_view path) {
  if (!path.empty() && path.front() == '/') return shared::paths::platform_strip_verbatim_prefix(path);
  return platform::windows::path::strip_verbatim_path_prefix(path);
}

std::string bounded_display_path(std::string_view path) {
  return platform::error::bounded_message_text(display_path_text(path));
}

}  // namespace quillmere::core::filesystem
