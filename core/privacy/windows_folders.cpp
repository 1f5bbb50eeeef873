#include "core/privacy/windows_folders.h"

#include <array>

#include "platform/windows/api/windows_api.h"

namespace quillmere::core::privacy {

namespace api = platform::windows::api;

std::optional<Path> windows_known_folder(const api::WindowsApi& windows, api::KnownFolder folder) {
  if (windows.system == nullptr || windows.paths == nullptr) return std::nullopt;
  const auto path = windows.system->known_folder_path(folder);
  if (!path) return std::nullopt;
  return windows.paths->to_host(*path);
}

std::optional<Path> windows_environment_folder(const api::WindowsApi& windows, std::string_view name) {
  if (windows.system == nullptr || windows.paths == nullptr) return std::nullopt;
  const auto value = windows.system->environment_variable(name);
  if (!value) return std::nullopt;
  return windows.paths->to_host(*value);
}

ProgramFolders windows_program_folders(const api::WindowsApi& windows) {
  ProgramFolders folders;
  for (const auto name : std::array<std::string_view, 3>{"ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
    if (auto folder = windows_environment_folder(windows, name)) folders.roots.push_back(std::move(*folder));
  }
  return folders;
}

std::optional<Path> system_executable_path(const api::WindowsApi& windows, std::string_view file_name) {
  const auto windir = windows_environment_folder(windows, "WINDIR");
  if (!windir) return std::nullopt;
  auto path = *windir / "System32" / Path(std::string(file_name));
  if (!is_existing_file(path)) return std::nullopt;
  return path;
}

}  // namespace quillmere::core::privacy
