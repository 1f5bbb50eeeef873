#include "platform/windows/uninstall/trusted_launches.h"

#include "platform/windows/api/windows_api.h"
#include "platform/windows/uninstall/trusted_programs.h"
#include "platform/windows/uninstall/user_context_launch.h"

namespace quillmere::platform::windows::uninstall {

namespace {

UninstallLaunchOutcome trusted_launch(const api::WindowsApi& windows, const UninstallLaunch& launch,
                                      std::string_view executor_kind, const std::stop_token& stop) {
  return run_user_context_uninstall_command(windows, launch, executor_kind, stop);
}

}  // namespace

UninstallLaunchOutcome run_registered_powershell_script(const api::WindowsApi& windows, std::string_view script,
                                                        const std::vector<std::string>& arguments,
                                                        const std::stop_token& stop) {
  auto powershell = resolve_windows_powershell_path(windows);
  if (!powershell) return {std::unexpected(powershell.error())};
  UninstallLaunch launch{std::move(*powershell), {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File"}};
  launch.arguments.emplace_back(script);
  launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
  return trusted_launch(windows, launch, "windows_registered_powershell", stop);
}

std::expected<UninstallLaunch, NativeUninstallError> build_winget_uninstall_process(const api::WindowsApi& windows,
                                                                           std::string_view product_code) {
  auto winget = locate_trusted_winget(windows);
  if (!winget) return std::unexpected(NativeUninstallError{NativeUninstallErrorKind::registration_changed, {}});
  return UninstallLaunch{std::move(*winget),
                         {"uninstall", "--product-code", std::string(product_code), "--disable-interactivity"}};
}

UninstallLaunchOutcome run_winget_product_uninstall(const api::WindowsApi& windows, std::string_view product_code,
                                                    const std::stop_token& stop) {
  const auto launch = build_winget_uninstall_process(windows, product_code);
  if (!launch) return {std::unexpected(launch.error())};
  return trusted_launch(windows, *launch, "windows_winget", stop);
}

}  // namespace quillmere::platform::windows::uninstall
