#pragma once

// Two kinds of registered uninstall command are never run with the program the
// registration names: a PowerShell script of the user's profile runs under the
// Windows PowerShell of the system directory, with fixed options; a winget
// uninstall by product code runs the winget of the App Installer package,
// located again at launch time. Both run with the user's rights and are waited
// for as process trees.

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/uninstall/native_dispatch.h"

namespace quillmere::platform::windows::uninstall {

// "-NoProfile -ExecutionPolicy Bypass -File <script>" and the script's own arguments; the
// options written in the registration are never used.
[[nodiscard]] UninstallLaunchOutcome run_registered_powershell_script(const api::WindowsApi& windows,
                                                                      std::string_view script,
                                                                      const std::vector<std::string>& arguments,
                                                                      const std::stop_token& stop);

// "uninstall --product-code <code> --disable-interactivity" under the trusted winget;
// without one the registration no longer is what was reviewed.
[[nodiscard]] std::expected<UninstallLaunch, NativeUninstallError> build_winget_uninstall_process(
    const api::WindowsApi& windows, std::string_view product_code);
[[nodiscard]] UninstallLaunchOutcome run_winget_product_uninstall(const api::WindowsApi& windows,
                                                                  std::string_view product_code,
                                                                  const std::stop_token& stop);

}  // namespace quillmere::platform::windows::uninstall
