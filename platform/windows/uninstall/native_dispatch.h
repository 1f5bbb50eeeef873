#pragma once

// Carrying out one native uninstall target: the Windows Installer product, or
// the registered uninstaller, or the packaged application. Before anything
// is launched the registration is read again and must still carry the very
// uninstaller that was reviewed; after it ended, its registration must be gone
// for the uninstall to count as done. Uninstallers are waited for as process
// trees. What needs administrator rights goes through the elevation broker,
// which starts a program only when nobody but the administrators could have
// placed or changed it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/uninstall/elevated_uninstall.h"
#include "platform/windows/uninstall/exit_code_policy.h"
#include "platform/windows/uninstall/registered_command.h"

namespace quillmere::platform::windows::uninstall {

// Told the process id of an uninstaller this process started, once it runs and before the wait.
using UninstallerStarted = std::function<void(std::uint32_t pid)>;

// The answer of one native uninstall. `abandoned`: the wait was given up on a
// stop request while the uninstaller still ran; it runs on.
struct NativeUninstallRun {
  UninstallVerdict verdict = false;
  bool abandoned = false;
};

// Each reads and changes the machine through `windows`.
[[nodiscard]] RegistrationQuery query_native_uninstall_registration_state(const api::WindowsApi& windows,
                                                                          const NativeUninstallCommand& target);
// `elevated` says how the broker is reached (by default the process's own session). `started` is
// told of a registered uninstaller this process starts itself (not of one the broker or a package
// client starts).
[[nodiscard]] NativeUninstallRun run_native_uninstall(const api::WindowsApi& windows,
                                                      const NativeUninstallCommand& target,
                                                      const std::stop_token& stop = {},
                                                      const ElevatedUninstallOptions& elevated = {},
                                                      const UninstallerStarted& started = {});

// The registration's uninstall command as it stands now: none when the key or its command is gone.
[[nodiscard]] std::expected<std::optional<std::string>, NativeUninstallError> reread_uninstall_registration(
    const api::WindowsApi& windows, std::string_view key_name, bool machine_scope, bool registry64);
// The folder the registration's own uninstaller lies in (the program of an executable or batch
// command), as the machine names it: where an installer that records no folder of its own put the
// program. None for any other command, or when the registration or its uninstaller is gone.
[[nodiscard]] std::optional<std::string> registered_uninstaller_folder(
    const api::WindowsApi& windows, const platform::inventory::RegisteredUninstall& registration);
// Installed, absent or incomplete in the expected scope; a product of the other scope has changed.
[[nodiscard]] RegistrationQuery query_msi_product_state(const api::WindowsApi& windows, std::string_view product_code,
                                                        bool machine_scope);

// What a registered command starts: its program (a Windows path) and arguments.
struct UninstallLaunch {
  std::string program;
  std::vector<std::string> arguments;
};
// Executables, batch scripts and rundll32 calls; PowerShell scripts and winget products are
// launched under programs located here (trusted_launches.h), so they have none (unsupported).
[[nodiscard]] std::expected<UninstallLaunch, NativeUninstallError> uninstall_launch_of(
    const RegisteredUninstallCommand& command);

// The exit code as a Windows code; `abandoned` when the wait was given up on a stop request.
struct UninstallLaunchOutcome {
  std::expected<std::uint32_t, NativeUninstallError> exit_code;
  bool abandoned = false;
};

// Nothing when the program may run elevated; else the refusal. A program that
// any user could have written is never started with elevated rights.
[[nodiscard]] std::optional<NativeUninstallError> refuse_elevated_program(const std::filesystem::path& host_program);

// A braced GUID: 38 characters, '-' at 9, 14, 19 and 24, hexadecimal digits of either case elsewhere.
[[nodiscard]] bool is_braced_product_code(std::string_view text) noexcept;

}  // namespace quillmere::platform::windows::uninstall
