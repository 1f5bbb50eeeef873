#pragma once

// The programs the system locates itself for two kinds of registered uninstall
// commands, instead of running what the registration names: winget, trusted
// only through the user's execution alias of the App Installer package that
// points into that package's folder under Program Files, and the Windows
// PowerShell of the system directory.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/windows/uninstall/native_uninstall_errors.h"

namespace quillmere::platform::windows::uninstall {

inline constexpr std::string_view kAppInstallerFamily = "Microsoft.DesktopAppInstaller_8wekyb3d8bbwe";
inline constexpr std::string_view kWingetApplicationId = "Microsoft.DesktopAppInstaller_8wekyb3d8bbwe!winget";
inline constexpr std::size_t kReparseBufferBytes = 16384;

struct AppExecLink {
  std::string package_family;
  std::string application_id;
  std::string target;
};

// Reads an execution alias's reparse buffer; nothing unless it is well formed
// (tag, even data length within the buffer, version 3, valid UTF-16, three texts).
[[nodiscard]] std::optional<AppExecLink> parse_app_exec_link(std::span<const std::uint8_t> buffer);

[[nodiscard]] bool winget_target_in_package_folder(std::string_view candidate, std::string_view program_files);

[[nodiscard]] std::optional<std::string> locate_trusted_winget();

[[nodiscard]] std::expected<std::string, NativeUninstallError> get_windows_system_directory();
[[nodiscard]] std::expected<std::string, NativeUninstallError> resolve_windows_powershell_path();

}  // namespace quillmere::platform::windows::uninstall
