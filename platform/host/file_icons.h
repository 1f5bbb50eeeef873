#pragma once

// The host's side of file icons: what program handles a kind of file, the icon the desktop shows
// for an item, and which mounts must not be asked about by path. Each host implements these with
// its own desktop's facilities.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::platform::host {

// Bytes that change when the program handling files of the extension changes; empty when no
// program handles them.
[[nodiscard]] std::string file_icon_handler_signature(std::string_view extension);

// The desktop's icon file (in its icon theme) for an item, to be drawn at 64 x 64; none when the
// desktop has none (a path that does not exist, an unreadable item, no theme icon of any of its
// names). An item asked about by path is examined itself (its type from name and contents; a link
// as a link); a generic icon is chosen from a name alone: a folder, a file with the extension, or
// a file without one. Nothing here decodes an image: theme files are anyone's to write, so they
// are drawn by the icon decoder, in a process of its own. The desktop's theme descriptions are read
// once into `themes`, which whoever resolves icons keeps.
class FileIconThemes;
[[nodiscard]] std::shared_ptr<FileIconThemes> new_file_icon_themes();
[[nodiscard]] std::optional<std::filesystem::path> path_file_icon_file(const std::string& path,
                                                                       FileIconThemes& themes);
[[nodiscard]] std::optional<std::filesystem::path> generic_file_icon_file(bool folder,
                                                                          const std::optional<std::string>& extension,
                                                                          FileIconThemes& themes);

// The mounts of the host, for lexical checks of paths against them.
struct HostMount {
  std::string mount_point;
  // Network file systems and user-space (FUSE) file systems.
  bool remote_or_user_space = false;
};
[[nodiscard]] std::vector<HostMount> host_mounts_for_icon_checks();

// The application icon decoder installed beside the running program, by absolute path; none when
// the program's own location is unknown.
[[nodiscard]] std::optional<std::string> installed_icon_decoder_path();

}  // namespace quillmere::platform::host
