#pragma once

// Shortcut files named by Windows paths, loaded as the shell's link object
// loads them (path, arguments, description, working folder, icon location,
// relative path; environment references left as written).

#include <expected>
#include <string_view>

#include "platform/windows/api/com_result.h"
#include "platform/windows/shell_link/shell_link_format.h"

namespace quillmere::platform::windows::api {

class ShellLinks {
 public:
  virtual ~ShellLinks() = default;
  virtual ComResult<shell_link::ShellLink> load(std::string_view windows_path) = 0;
};

}  // namespace quillmere::platform::windows::api
