#pragma once

// What an uninstaller's exit code means, per kind of uninstaller, together
// with whether its registration is gone afterwards. An exit code alone never
// counts as a removal: success needs the registration to be absent too.

#include <cstdint>
#include <expected>
#include <optional>

#include "platform/windows/uninstall/native_uninstall_errors.h"

namespace quillmere::platform::windows::uninstall {

inline constexpr std::uint32_t kExitRestartInitiated = 1641;
inline constexpr std::uint32_t kExitRestartRequired = 3010;
inline constexpr std::uint32_t kExitUserExit = 1602;
inline constexpr std::uint32_t kNvidiaVendorCancelled = 0xE0E00001;

// Success carries whether a restart is required.
using UninstallVerdict = std::expected<bool, NativeUninstallError>;
using RegistrationQuery = std::expected<NativeRegistrationState, NativeUninstallError>;

enum class ExitCodePolicy : std::uint8_t { standard, nvidia_installer };

// The exit code read by the policy alone (the postflight only tells a vendor's
// cancellation from a failure).
[[nodiscard]] UninstallVerdict apply_uninstall_exit_code_policy(std::uint32_t exit_code, ExitCodePolicy policy,
                                                                const RegistrationQuery& postflight);

// A registered uninstaller's result: the policy's verdict combined with the
// registration state read after it ended.
[[nodiscard]] UninstallVerdict registered_uninstall_result(std::uint32_t exit_code, ExitCodePolicy policy,
                                                           const RegistrationQuery& postflight);

// A Windows Installer uninstall's result from its return code and whether the
// product is gone afterwards.
[[nodiscard]] UninstallVerdict msi_uninstall_result(std::uint32_t exit_code, bool removed);

// A package client's (Chocolatey) result: its exit code, then the state read
// after it; a package still present is a changed registration.
[[nodiscard]] UninstallVerdict package_client_uninstall_result(std::uint32_t exit_code,
                                                               const RegistrationQuery& postflight);

}  // namespace quillmere::platform::windows::uninstall
