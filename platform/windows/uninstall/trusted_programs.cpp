#include "platform/windows/uninstall/trusted_programs.h"

#include <filesystem>

#include "platform/windows/api/windows_api.h"
#include "platform/windows/path/utf16.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::platform::windows::uninstall {

std::expected<std::string, NativeUninstallError> get_windows_system_directory(const api::WindowsApi& windows) {
  const auto* system = windows.system;
  if (system == nullptr) {
    return std::unexpected(NativeUninstallError{NativeUninstallErrorKind::native_failure, kErrorGenFailure});
  }
  auto directory = system->system_directory();
  if (!directory)
    return std::unexpected(NativeUninstallError{NativeUninstallErrorKind::native_failure, directory.error()});
  // What does not fit the system's own buffer of 32,768 units is a failure there too.
  if (directory->empty() || path::utf8_to_utf16(*directory).size() > 32767) {
    return std::unexpected(
        NativeUninstallError{NativeUninstallErrorKind::native_failure, api::win_status::kInsufficientBuffer});
  }
  return std::move(*directory);
}

std::expected<std::string, NativeUninstallError> resolve_windows_powershell_path(const api::WindowsApi& windows) {
  auto directory = get_windows_system_directory(windows);
  if (!directory) return std::unexpected(directory.error());
  const auto powershell =
      path::WindowsPath(*directory).join("WindowsPowerShell").join("v1.0").join("powershell.exe").text();
  const auto* mapper = windows.paths;
  const auto host = mapper == nullptr ? std::nullopt : mapper->to_host(powershell);
  std::error_code ec;
  if (!host || !std::filesystem::is_regular_file(*host, ec)) {
    return std::unexpected(NativeUninstallError{NativeUninstallErrorKind::unsupported, std::nullopt});
  }
  return powershell;
}

}  // namespace quillmere::platform::windows::uninstall
