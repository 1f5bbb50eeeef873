#pragma once

// The shell's opening of a target with its default handler (a settings page
// by its URI), its execute request for a program, and its broadcast of a
// changed settings area to the running programs.

#include <string_view>

#include "platform/windows/api/windows_status.h"

namespace quillmere::platform::windows::api {

class Shell {
 public:
  virtual ~Shell() = default;
  // kSuccess once the handler took the target; else the shell's error code
  // (kNoAssociation when nothing handles the target).
  virtual WinStatus open_with_default_handler(std::string_view target) = 0;
  // Whether the shell's execute request for a program with its default verb
  // goes ahead: kSuccess, or the code the request fails with before anything
  // starts (kCancelled when the user declined the program's elevation prompt,
  // kFileNotFound when the program is not there).
  virtual WinStatus admit_program_execution(std::string_view program) = 0;
  // Tells the running programs that a settings area changed ("TraySettings"); whether the
  // broadcast went out to them.
  virtual bool broadcast_setting_change(std::string_view area) = 0;
};

namespace shell_status {
inline constexpr WinStatus kNoAssociation = 1155;
}

}  // namespace quillmere::platform::windows::api
