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

// Nothing once the shell took the page; else the shell's error as a text
// ("<message> (os error <code>)").
[[nodiscard]] std::expected<void, std::string> open_installed_apps_settings(const api::WindowsApi& windows);

}  // namespace quillmere::platform::windows::uninstall
