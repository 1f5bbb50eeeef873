#pragma once

// Packaged applications are removed for the current user with the packaging
// system's own PowerShell commands: a probe that tells whether a package of
// exactly this full name is installed (exit 0) or not (exit 3), and a removal.
// The full name reaches the scripts only through an environment variable, so
// no name can change what a script says; it must also have the form of a
// package full name before any script runs.

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string_view>

#include "platform/windows/uninstall/native_dispatch.h"

namespace quillmere::platform::windows::uninstall {

inline constexpr std::string_view kAppxPackageNameVariable = "QUILLMERE_APPX_PACKAGE_FULL_NAME";

// Whether the name may be handed to the scripts: it travels only in an environment variable and
// is compared there with "-ceq", so no character of it can change what a script does. Refused is
// what cannot travel whole or names no package at all: an empty or over-long text, text that is not
// UTF-8, and control characters. An unusual name is left to the comparison, which finds no package.
[[nodiscard]] bool is_passable_package_full_name(std::string_view text) noexcept;

// The script's exit code as a Windows code; `abandoned` when the wait was given up on a stop request.
struct AppxScriptRun {
  std::expected<std::uint32_t, NativeUninstallError> exit_code;
  bool abandoned = false;
};
// Runs one of the two scripts under Windows PowerShell with the name in its variable.
[[nodiscard]] AppxScriptRun run_appx_package_script(const api::WindowsApi& windows, std::string_view script,
                                                    std::string_view package_full_name,
                                                    const std::stop_token& stop = {});

// Installed (probe exit 0) or absent (exit 3); any other exit code is a native failure.
[[nodiscard]] RegistrationQuery query_appx_package_state(const api::WindowsApi& windows,
                                                         std::string_view package_full_name);

// Probe, removal, probe again: done only when the package is gone afterwards.
[[nodiscard]] NativeUninstallRun uninstall_appx_package(const api::WindowsApi& windows,
                                                        std::string_view package_full_name,
                                                        const std::stop_token& stop = {});

}  // namespace quillmere::platform::windows::uninstall
