#include "platform/windows/uninstall/installed_apps_settings.h"

#include "platform/windows/api/windows_api.h"

namespace quillmere::platform::windows::uninstall {
namespace {

// The system's own texts of the errors an execute request reports for a URI.
std::string_view shell_error_message(api::WinStatus code) {
  switch (code) {
    case api::win_status::kFileNotFound:
      return "The system cannot find the file specified.";
    case api::win_status::kAccessDenied:
      return "Access is denied.";
    case api::win_status::kCancelled:
      return "The operation was canceled by the user.";
    case api::win_status::kNotSupported:
      return "The request is not supported.";
    case api::shell_status::kNoAssociation:
      return "No application is associated with the specified file for this operation.";
    default:
      return "Unknown error.";
  }
}

}  // namespace

bool InstalledAppsSettingsError::page_unavailable() const noexcept {
  return status == api::shell_status::kNoAssociation || status == api::win_status::kNotSupported;
}

std::expected<void, InstalledAppsSettingsError> open_installed_apps_settings(const api::WindowsApi& windows) {
  auto* shell = windows.shell;
  // Without a shell (a machine that has none) nothing can be opened.
  const api::WinStatus status =
      shell == nullptr ? api::win_status::kNotSupported : shell->open_with_default_handler(kInstalledAppsSettingsPage);
  if (status == api::win_status::kSuccess) return {};
  return std::unexpected(InstalledAppsSettingsError{
      status, std::string(shell_error_message(status)) + " (os error " + std::to_string(status) + ")"});
}

}  // namespace quillmere::platform::windows::uninstall
