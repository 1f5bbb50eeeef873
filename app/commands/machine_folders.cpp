#include "app/commands/machine_folders.h"

#include "platform/windows/api/windows_system.h"

namespace quillmere::app::commands {

MachineFolderResolver machine_folder_resolver(const platform::windows::api::WindowsPathMapper* paths) {
  if (paths == nullptr) return {};
  return [paths](std::string_view text) -> std::optional<std::string> {
    // Host paths begin with '/', which Windows reads as the root of the current drive.
    if (text.empty() || text.front() == '/') return std::nullopt;
    std::string windows(text);
    // A bare drive ("D:") is the folder the user means, its root, not the drive's current folder.
    if (windows.size() == 2 && windows[1] == ':') windows.push_back('\\');
    auto host = paths->to_host_existing(windows);
    if (!host) return std::nullopt;
    return host->string();
  };
}

std::string machine_folder_or_text(const MachineFolderResolver& resolve, std::string text) {
  if (!resolve) return text;
  if (auto host = resolve(text)) return std::move(*host);
  return text;
}

}  // namespace quillmere::app::commands
