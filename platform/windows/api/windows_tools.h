#pragma once

// The programs a Windows path names (powershell.exe, msiexec.exe, winget.exe,
// tasklist.exe, ...), resolved to a program this process can start through the
// controlled child-process runner.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace quillmere::platform::windows::api {

class WindowsToolResolver {
 public:
  virtual ~WindowsToolResolver() = default;
  // Nothing when no program stands behind the path.
  [[nodiscard]] virtual std::optional<std::filesystem::path> resolve_tool(std::string_view windows_path) const = 0;
  // The Windows exit code of a resolved program that ended with this status.
  [[nodiscard]] virtual std::uint32_t windows_exit_code(std::uint32_t process_status) const { return process_status; }
};

}  // namespace quillmere::platform::windows::api
