#include "platform/windows/uninstall/packaged_removal.h"


#include <algorithm>
#include <chrono>
#include <string>

#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "platform/windows/api/facilities_time.h"
#include "platform/windows/uninstall/trusted_programs.h"
#include "platform/windows/uninstall/user_context_launch.h"

namespace quillmere::platform::windows::uninstall {

namespace {

using AppxErrorKind = NativeUninstallErrorKind;

constexpr std::string_view kAppxLog = "quillmere_platform::windows::native_uninstall::appx";

// "-ceq": a package whose name differs only in letter case is another package.
constexpr std::string_view kAppxProbeScript =
    "\n"
    "$ProgressPreference = 'SilentlyContinue'\n"
    "$target = $env:QUILLMERE_APPX_PACKAGE_FULL_NAME\n"
    "$package = Get-AppxPackage -ErrorAction Stop |\n"
    "  Where-Object { $_.PackageFullName -ceq $target } |\n"
    "  Select-Object -First 1\n"
    "if ($null -eq $package) { exit 3 }\n"
    "exit 0\n";

constexpr std::string_view kAppxRemovalScript =
    "\n"
    "$ProgressPreference = 'SilentlyContinue'\n"
    "$target = $env:QUILLMERE_APPX_PACKAGE_FULL_NAME\n"
    "$package = Get-AppxPackage -ErrorAction Stop |\n"
    "  Where-Object { $_.PackageFullName -ceq $target } |\n"
    "  Select-Object -First 1\n"
    "if ($null -eq $package) { exit 3 }\n"
    "Remove-AppxPackage -Package $package.PackageFullName -ErrorAction Stop\n";

static_assert(kAppxProbeScript.size() == 257 && kAppxRemovalScript.size() == 321);

constexpr std::uint32_t kAppxPackageMissing = 3;

// The packaging system's own names stay far below this; a longer text names no package.
constexpr std::size_t kMaximumPackageFullNameBytes = 1024;

std::string appx_code_text(const NativeUninstallError& error) {
  return error.native_code ? std::to_string(*error.native_code) : std::string("none");
}

NativeUninstallError appx_error(AppxErrorKind kind, std::optional<std::uint32_t> code = std::nullopt) {
  return {kind, code};
}

// The three steps of a removal; the failure line is written by the caller.
NativeUninstallRun appx_remove(const api::WindowsApi& windows, std::string_view package_full_name,
                               const std::stop_token& stop) {
  if (!is_passable_package_full_name(package_full_name)) {
    return {std::unexpected(appx_error(AppxErrorKind::registration_changed))};
  }
  const auto probe = run_appx_package_script(windows, kAppxProbeScript, package_full_name, stop);
  if (probe.abandoned) return {false, true};
  if (!probe.exit_code) return {std::unexpected(probe.exit_code.error())};
  if (*probe.exit_code == kAppxPackageMissing)
    return {std::unexpected(appx_error(AppxErrorKind::registration_changed))};
  if (*probe.exit_code != 0) return {std::unexpected(appx_error(AppxErrorKind::native_failure, *probe.exit_code))};

  const auto removal = run_appx_package_script(windows, kAppxRemovalScript, package_full_name, stop);
  if (removal.abandoned) return {false, true};
  if (!removal.exit_code) return {std::unexpected(removal.exit_code.error())};
  if (*removal.exit_code != 0) return {std::unexpected(appx_error(AppxErrorKind::native_failure, *removal.exit_code))};

  const auto after = run_appx_package_script(windows, kAppxProbeScript, package_full_name, stop);
  if (after.abandoned) return {false, true};
  if (!after.exit_code) return {std::unexpected(after.exit_code.error())};
  if (*after.exit_code == kAppxPackageMissing) return {false};
  // Still installed after a removal that reported success: not what was asked for.
  if (*after.exit_code == 0) return {std::unexpected(appx_error(AppxErrorKind::registration_changed))};
  return {std::unexpected(appx_error(AppxErrorKind::native_failure, *after.exit_code))};
}

}  // namespace

bool is_passable_package_full_name(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaximumPackageFullNameBytes || !base::text::is_valid_utf8(text)) return false;
  return std::ranges::none_of(text, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

AppxScriptRun run_appx_package_script(const api::WindowsApi& windows, std::string_view script,
                                      std::string_view package_full_name, const std::stop_token& stop) {
  const auto powershell = resolve_windows_powershell_path(windows);
  if (!powershell) return {std::unexpected(powershell.error())};
  const UninstallLaunch launch{*powershell, {"-NoProfile", "-NonInteractive", "-Command", std::string(script)}};
  const auto ran = launch_as_logged_on_user(
      windows, launch, stop, {std::string(kAppxPackageNameVariable) + "=" + std::string(package_full_name)});
  return {ran.exit_code, ran.abandoned};
}

RegistrationQuery query_appx_package_state(const api::WindowsApi& windows, std::string_view package_full_name) {
  if (!is_passable_package_full_name(package_full_name)) return std::unexpected(appx_error(AppxErrorKind::registration_changed));
  const auto probe = run_appx_package_script(windows, kAppxProbeScript, package_full_name);
  if (!probe.exit_code) return std::unexpected(probe.exit_code.error());
  if (*probe.exit_code == 0) return NativeRegistrationState::installed;
  if (*probe.exit_code == kAppxPackageMissing) return NativeRegistrationState::absent;
  return std::unexpected(appx_error(AppxErrorKind::native_failure, *probe.exit_code));
}

NativeUninstallRun uninstall_appx_package(const api::WindowsApi& windows, std::string_view package_full_name,
                                          const std::stop_token& stop) {
  const auto started = api::facilities_now(windows);
  base::log::info(kAppxLog, "application_uninstall_appx_requested");
  auto run = appx_remove(windows, package_full_name, stop);
  if (run.abandoned) return run;
  if (run.verdict) {
    base::log::info(kAppxLog, "application_uninstall_appx_finished",
                    {{"outcome", "completed"}, {"elapsed_ms", api::facilities_elapsed_ms(windows, started)}});
  } else {
    base::log::warn(kAppxLog, "application_uninstall_appx_failed",
                    {{"platform_error", std::string(native_uninstall_error_name(run.verdict.error().kind))},
                     {"native_code", appx_code_text(run.verdict.error())},
                     {"elapsed_ms", api::facilities_elapsed_ms(windows, started)}});
  }
  return run;
}

}  // namespace quillmere::platform::windows::uninstall
