#include "app/commands/machine_folders.h"

#include "platform/windows/api/windows_system.h"

namespace quillmere::app::commands {

MachineFolderResolver machine_folder_resolver(const platform::windows::api::WindowsPathMapper* paths,
                                              MachineFolders which) {
  if (paths == nullptr) return {};
  return [paths, which](std::string_view text) -> std::optional<std::string> {
    // Host paths begin with '/', which Windows reads as the root of the current drive.
    if (text.empty() || text.front() == '/') return std::nullopt;
    std::string windows(text);
    // A bare drive ("D:") is the folder the user means, its root, not the drive's current folder.
    if (windows.size() == 2 && windows[1] == ':') windows.push_back('\\');
    auto host = which == MachineFolders::existing ? paths->to_host_existing(windows) : paths->to_host(windows);
    if (!host) return std::nullopt;
    return host->string();
  };
}

MachineFolderResolver typed_folder_resolver(std::string home, MachineFolderResolver machine) {
  return [home = std::move(home), machine = std::move(machine)](std::string_view text) -> std::optional<std::string> {
    if (!home.empty() && home.front() == '/') {
      for (const std::string_view form : {"~", "${HOME}", "$HOME"}) {
        if (!text.starts_with(form)) continue;
        const auto rest = text.substr(form.size());
        // "$HOMEWORK" or "~user" are not the home.
        if (!rest.empty() && rest.front() != '/') break;
        std::string folder = home + std::string(rest);
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        return folder;
      }
    }
    if (machine) return machine(text);
    return std::nullopt;
  };
}

std::string machine_folder_or_text(const MachineFolderResolver& resolve, std::string text) {
  if (!resolve) return text;
  if (auto host = resolve(text)) return std::move(*host);
  return text;
}

}  // namespace quillmere::app::commands
