#pragma once

// The Windows settings page that lists the installed applications, opened by
// the shell with the page's default handler, for what this program cannot
// remove itself.

#include <expected>
#include <string>
#include <string_view>

#include "platform/windows/api/windows_api.h"

namespace quillmere::platform::windows::uninstall {

inline constexpr std::string_view kInstalledAppsSettingsPage = "ms-settings:appsfeatures";

// Why the page did not open: the shell's status and its text ("<message> (os error <code>)").
struct InstalledAppsSettingsError {
  api::WinStatus status = 0;
  std::string message;

  // Nothing on this machine shows the page (no shell, or nothing handles its
  // address); asking again would not change that.
  [[nodiscard]] bool page_unavailable() const noexcept;
  [[nodiscard]] const std::string& display_text() const noexcept { return message; }
};

// Nothing once the shell took the page; else the shell's error.
[[nodiscard]] std::expected<void, InstalledAppsSettingsError> open_installed_apps_settings(
    const api::WindowsApi& windows);

}  // namespace quillmere::platform::windows::uninstall
