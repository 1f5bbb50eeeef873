#pragma once

// The shell's opening of a target with its default handler: a settings page
// by its URI, as the shell's own execute request opens it.

#include <string_view>

#include "platform/windows/api/windows_status.h"

namespace quillmere::platform::windows::api {

class Shell {
 public:
  virtual ~Shell() = default;
  // kSuccess once the handler took the target; else the shell's error code
  // (kNoAssociation when nothing handles the target).
  virtual WinStatus open_with_default_handler(std::string_view target) = 0;
};

namespace shell_status {
inline constexpr WinStatus kNoAssociation = 1155;
}

}  // namespace quillmere::platform::windows::api
