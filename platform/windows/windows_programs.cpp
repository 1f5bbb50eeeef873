#include "platform/windows/windows_programs.h"

#include "platform/windows/api/windows_api.h"

namespace quillmere::platform::windows {

std::expected<command::ControlledExecutable, command::ControlledCommandErrorKind> identify_windows_program(
    const api::WindowsApi& windows, std::string_view windows_path) {
  const api::WindowsToolResolver* tools = windows.tools;
  if (tools == nullptr) return std::unexpected(command::ControlledCommandErrorKind::InvalidExecutable);
  auto program = tools->resolve_tool(windows_path);
  if (!program) return std::unexpected(command::ControlledCommandErrorKind::InvalidExecutable);
  return command::identify_controlled_executable(*program);
}

}  // namespace quillmere::platform::windows
