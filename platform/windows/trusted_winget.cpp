#include "platform/windows/trusted_winget.h"

#include <filesystem>
#include <vector>

#include "platform/windows/api/windows_api.h"
#include "platform/windows/path/utf16.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/system_folders.h"
#include "platform/windows/windows_paths.h"

namespace quillmere::platform::windows {
namespace {

std::uint32_t alias_read_le(std::span<const std::uint8_t> bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = 0; i < width; ++i)
    value |= static_cast<std::uint32_t>(bytes[at + static_cast<std::size_t>(i)]) << (8 * i);
  return value;
}

}  // namespace

std::optional<AppExecLink> parse_app_exec_link(std::span<const std::uint8_t> buffer) {
  if (buffer.size() < 8) return std::nullopt;
  if (alias_read_le(buffer, 0, 4) != api::kReparseTagAppExecLink) return std::nullopt;
  const std::size_t length = alias_read_le(buffer, 4, 2);
  if (length < 4 || length % 2 != 0 || length > buffer.size() - 8) return std::nullopt;
  if (alias_read_le(buffer, 8, 4) != 3) return std::nullopt;
  std::u16string units;
  for (std::size_t at = 12; at + 1 < 12 + length - 4; at += 2) {
    units.push_back(static_cast<char16_t>(alias_read_le(buffer, at, 2)));
  }
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= units.size(); ++i) {
    if (i == units.size() || units[i] == u'\0') {
      auto text = path::strict_utf16_to_utf8(std::u16string_view(units).substr(start, i - start));
      if (!text) return std::nullopt;
      pieces.push_back(std::move(*text));
      start = i + 1;
    }
  }
  if (pieces.size() < 3) return std::nullopt;
  return AppExecLink{std::move(pieces[0]), std::move(pieces[1]), std::move(pieces[2])};
}

bool winget_target_in_package_folder(const api::WindowsApi& windows, std::string_view candidate,
                                     std::string_view program_files) {
  const std::string root = path::WindowsPath(std::string(program_files)).join("WindowsApps").text();
  const auto rest = windows_path_strip_root(windows, candidate, root);
  if (!rest || rest->empty()) return false;
  const auto slash = rest->find('\\');
  if (slash == std::string::npos || rest->find('\\', slash + 1) != std::string::npos) return false;
  const std::string_view folder = std::string_view(*rest).substr(0, slash);
  const std::string_view file = std::string_view(*rest).substr(slash + 1);
  return folder.size() >= 30 && folder.starts_with("microsoft.desktopappinstaller_") &&
         folder.ends_with("__8wekyb3d8bbwe") && file == "winget.exe";
}

std::optional<std::string> locate_trusted_winget(const api::WindowsApi& windows) {
  if (windows.system == nullptr || windows.reparse == nullptr) return std::nullopt;
  const auto local = windows.system->known_folder_path(api::KnownFolder::LocalAppData);
  if (!local) return std::nullopt;
  const auto alias = path::WindowsPath(*local).join("Microsoft").join("WindowsApps").join("winget.exe").text();
  const auto data = windows.reparse->read_reparse_data(alias, kReparseBufferBytes);
  if (!data) return std::nullopt;
  const auto link = parse_app_exec_link(*data);
  if (!link) return std::nullopt;
  const auto program_files = program_files_directories(windows);
  if (!program_files || program_files->empty()) return std::nullopt;
  if (link->package_family != kAppInstallerFamily || link->application_id != kWingetApplicationId) return std::nullopt;
  if (!winget_target_in_package_folder(windows, link->target, program_files->front())) return std::nullopt;
  return link->target;
}

}  // namespace quillmere::platform::windows
