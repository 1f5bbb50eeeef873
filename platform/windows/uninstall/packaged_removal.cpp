#include "platform/windows/uninstall/packaged_removal.h"


#include <chrono>
#include <string>

#include "base/log/log.h"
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

bool appx_name_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool appx_all_of(std::string_view text, bool (*allowed)(char) noexcept) noexcept {
  for (const char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

bool appx_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool appx_alnum(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Four dot-separated numbers of at most 65535.
bool appx_version(std::string_view text) noexcept {
  for (int part = 0; part < 4; ++part) {
    const auto dot = text.find('.');
    const std::string_view number = part == 3 ? text : text.substr(0, dot);
    if ((part < 3 && dot == std::string_view::npos) || number.empty() || number.size() > 5 ||
        !appx_all_of(number, appx_digit)) {
      return false;
    }
    unsigned value = 0;
    for (const char c : number) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
    if (part < 3) text.remove_prefix(dot + 1);
  }
  return true;
}

bool appx_architecture(std::string_view text) noexcept {
  return text == "x86" || text == "x64" || text == "arm" || text == "arm64" || text == "neutral";
}

bool appx_resource_char(char c) noexcept { return appx_name_char(c) || c == '~'; }

std::string appx_code_text(const NativeUninstallError& error) {
  return error.native_code ? std::to_string(*error.native_code) : std::string("none");
}

std::uint64_t appx_elapsed_ms(std::chrono::steady_clock::time_point started) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

NativeUninstallError appx_error(AppxErrorKind kind, std::optional<std::uint32_t> code = std::nullopt) {
  return {kind, code};
}

// The three steps of a removal; the failure line is written by the caller.
NativeUninstallRun appx_remove(std::string_view package_full_name, const std::stop_token& stop) {
  if (!is_package_full_name(package_full_name)) {
    return {std::unexpected(appx_error(AppxErrorKind::registration_changed))};
  }
  const auto probe = run_appx_package_script(kAppxProbeScript, package_full_name, stop);
  if (probe.abandoned) return {false, true};
  if (!probe.exit_code) return {std::unexpected(probe.exit_code.error())};
  if (*probe.exit_code == kAppxPackageMissing)
    return {std::unexpected(appx_error(AppxErrorKind::registration_changed))};
  if (*probe.exit_code != 0) return {std::unexpected(appx_error(AppxErrorKind::native_failure, *probe.exit_code))};

  const auto removal = run_appx_package_script(kAppxRemovalScript, package_full_name, stop);
  if (removal.abandoned) return {false, true};
  if (!removal.exit_code) return {std::unexpected(removal.exit_code.error())};
  if (*removal.exit_code != 0) return {std::unexpected(appx_error(AppxErrorKind::native_failure, *removal.exit_code))};

  const auto after = run_appx_package_script(kAppxProbeScript, package_full_name, stop);
  if (after.abandoned) return {false, true};
  if (!after.exit_code) return {std::unexpected(after.exit_code.error())};
  if (*after.exit_code == kAppxPackageMissing) return {false};
  // Still installed after a removal that reported success: not what was asked for.
  if (*after.exit_code == 0) return {std::unexpected(appx_error(AppxErrorKind::registration_changed))};
  return {std::unexpected(appx_error(AppxErrorKind::native_failure, *after.exit_code))};
}

}  // namespace

bool is_package_full_name(std::string_view text) noexcept {
  std::string_view parts[5];
  for (int i = 0; i < 4; ++i) {
    const auto separator = text.find('_');
    if (separator == std::string_view::npos) return false;
    parts[i] = text.substr(0, separator);
    text.remove_prefix(separator + 1);
  }
  parts[4] = text;
  const auto& [name, version, architecture, resource, publisher] = parts;
  return name.size() >= 3 && name.size() <= 50 && appx_all_of(name, appx_name_char) && appx_version(version) &&
         appx_architecture(architecture) && resource.size() <= 30 && appx_all_of(resource, appx_resource_char) &&
         publisher.size() == 13 && appx_all_of(publisher, appx_alnum);
}

AppxScriptRun run_appx_package_script(std::string_view script, std::string_view package_full_name,
                                      const std::stop_token& stop) {
  const auto powershell = resolve_windows_powershell_path();
  if (!powershell) return {std::unexpected(powershell.error())};
  const UninstallLaunch launch{*powershell, {"-NoProfile", "-NonInteractive", "-Command", std::string(script)}};
  const auto ran = launch_as_logged_on_user(
      launch, stop, {std::string(kAppxPackageNameVariable) + "=" + std::string(package_full_name)});
  return {ran.exit_code, ran.abandoned};
}

RegistrationQuery query_appx_package_state(std::string_view package_full_name) {
  if (!is_package_full_name(package_full_name)) return std::unexpected(appx_error(AppxErrorKind::registration_changed));
  const auto probe = run_appx_package_script(kAppxProbeScript, package_full_name);
  if (!probe.exit_code) return std::unexpected(probe.exit_code.error());
  if (*probe.exit_code == 0) return NativeRegistrationState::installed;
  if (*probe.exit_code == kAppxPackageMissing) return NativeRegistrationState::absent;
  return std::unexpected(appx_error(AppxErrorKind::native_failure, *probe.exit_code));
}

NativeUninstallRun uninstall_appx_package(std::string_view package_full_name, const std::stop_token& stop) {
  const auto started = std::chrono::steady_clock::now();
  base::log::info(kAppxLog, "application_uninstall_appx_requested");
  auto run = appx_remove(package_full_name, stop);
  if (run.abandoned) return run;
  if (run.verdict) {
    base::log::info(kAppxLog, "application_uninstall_appx_finished",
                    {{"outcome", "completed"}, {"elapsed_ms", appx_elapsed_ms(started)}});
  } else {
    base::log::warn(kAppxLog, "application_uninstall_appx_failed",
                    {{"platform_error", std::string(native_uninstall_error_name(run.verdict.error().kind))},
                     {"native_code", appx_code_text(run.verdict.error())},
                     {"elapsed_ms", appx_elapsed_ms(started)}});
  }
  return run;
}

}  // namespace quillmere::platform::windows::uninstall
