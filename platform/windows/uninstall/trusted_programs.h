#pragma once

// The programs the system locates itself for two kinds of registered uninstall
// commands, instead of running what the registration names: winget (see
// trusted_winget.h) and the Windows PowerShell of the system directory.

#include <expected>
#include <string>

#include "platform/windows/api/windows_api.h"
#include "platform/windows/trusted_winget.h"
#include "platform/windows/uninstall/native_uninstall_errors.h"

namespace quillmere::platform::windows::uninstall {

[[nodiscard]] std::expected<std::string, NativeUninstallError> get_windows_system_directory(
    const api::WindowsApi& windows);
[[nodiscard]] std::expected<std::string, NativeUninstallError> resolve_windows_powershell_path(
    const api::WindowsApi& windows);

}  // namespace quillmere::platform::windows::uninstall
