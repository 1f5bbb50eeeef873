#pragma once

// Carrying out one native uninstall target: the Windows Installer product, or
// the registered uninstaller (an executable or a batch script). Before anything
// is launched the registration is read again and must still carry the very
// uninstaller that was reviewed; after it ended, its registration must be gone
// for the uninstall to count as done. Uninstallers are waited for as process
// trees. A program is started with elevated rights only when nobody but the
// administrators could have placed or changed it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>

#include "platform/windows/uninstall/exit_code_policy.h"

namespace quillmere::platform::windows::uninstall {

// The answer of one native uninstall. `abandoned`: the wait was given up on a
// stop request while the uninstaller still ran; it runs on.
struct NativeUninstallRun {
  UninstallVerdict verdict = false;
  bool abandoned = false;
};

[[nodiscard]] RegistrationQuery query_native_uninstall_registration_state(const NativeUninstallCommand& target);
[[nodiscard]] NativeUninstallRun run_native_uninstall(const NativeUninstallCommand& target,
                                                      const std::stop_token& stop = {});

// Nothing when the program may run elevated; else the refusal. A program that
// any user could have written is never started with elevated rights.
[[nodiscard]] std::optional<NativeUninstallError> refuse_elevated_program(const std::filesystem::path& host_program);

// A braced GUID: 38 characters, '-' at 9, 14, 19 and 24, hexadecimal digits of either case elsewhere.
[[nodiscard]] bool is_braced_product_code(std::string_view text) noexcept;

}  // namespace quillmere::platform::windows::uninstall
