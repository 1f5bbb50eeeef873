#pragma once

// The Windows machine around the Windows logic: the environment of the current
// user, known folders, the Windows and system directories, and the mapping of
// Windows path texts onto files this process can open.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/windows/api/windows_status.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::platform::windows::api {

enum class KnownFolder {
  Profile,
  LocalAppData,
  RoamingAppData,
  ProgramData,
  ProgramFiles,
  ProgramFilesX86,
  StartMenu,
  CommonStartMenu,
  Programs,
  CommonPrograms,
  Startup,
  CommonStartup,
  Recent,
  Desktop,
  Windows,
  System,
  SystemX86,
};

// "Profile", "LocalAppData", ... (the names in world descriptions).
[[nodiscard]] std::string_view known_folder_name(KnownFolder folder) noexcept;
[[nodiscard]] std::optional<KnownFolder> parse_known_folder_name(std::string_view name) noexcept;

// A failed known-folder lookup reports an HRESULT.
using HResult = std::int32_t;
inline constexpr HResult kHResultFileNotFound = static_cast<HResult>(0x80070002u);

class WindowsSystem {
 public:
  virtual ~WindowsSystem() = default;

  // The environment block of the current process, in its order (sorted by
  // upper-cased name, as Windows keeps it).
  [[nodiscard]] virtual path::EnvironmentVariables environment() const = 0;
  [[nodiscard]] virtual std::optional<std::string> environment_variable(std::string_view name) const = 0;
  [[nodiscard]] virtual std::expected<std::string, HResult> known_folder_path(KnownFolder folder) const = 0;
  [[nodiscard]] virtual WinResult<std::string> windows_directory() const = 0;
  [[nodiscard]] virtual WinResult<std::string> system_directory() const = 0;
  // The user's temporary folder with a trailing backslash, chosen as Windows
  // does: TMP, then TEMP, then USERPROFILE, then the Windows directory.
  [[nodiscard]] virtual WinResult<std::string> temp_path() const = 0;
};

// Where the file a Windows path names can be opened by this process.
class WindowsPathMapper {
 public:
  virtual ~WindowsPathMapper() = default;
  // Nothing for a path outside every mapped drive or share, or a relative path.
  [[nodiscard]] virtual std::optional<std::filesystem::path> to_host(std::string_view windows_path) const = 0;
  // As to_host, but also nothing when nothing exists at the mapped path (links followed).
  // Mapping looks at the file system anyway, so a caller that only wants what
  // exists asks here instead of looking a second time.
  [[nodiscard]] virtual std::optional<std::filesystem::path> to_host_existing(std::string_view windows_path) const = 0;
  [[nodiscard]] virtual std::optional<std::string> to_windows(const std::filesystem::path& host_path) const = 0;
  // The long name of an entry of an existing folder that `short_component`
  // (an 8.3 alias such as "PROGRA~1") names; nothing when none does.
  [[nodiscard]] virtual std::optional<std::string> long_component_name(std::string_view folder,
                                                                       std::string_view short_component) const = 0;
};

// Expands 8.3 components through the mapper, for normalize_windows_path.
[[nodiscard]] path::ShortNameExpander short_name_expander(const WindowsPathMapper& mapper);

}  // namespace quillmere::platform::windows::api
