#include "platform/windows/uninstall/package_client_uninstall.h"


#include <array>
#include <filesystem>

#include <blake3.h>

#include "base/log/log.h"
#include "base/text/hex.h"
#include "platform/inventory/inventory_text.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/package_sources/package_evidence.h"
#include "platform/windows/package_sources/package_locations.h"
#include "platform/windows/path/windows_path.h"
#include "platform/windows/uninstall/trusted_programs.h"
#include "platform/windows/uninstall/user_context_launch.h"
#include "platform/windows/windows_paths.h"

namespace quillmere::platform::windows::uninstall {

namespace {

using ClientErrorKind = NativeUninstallErrorKind;
namespace client_sources = package_sources;

constexpr std::string_view kPackageClientLog = "quillmere_platform::windows::native_uninstall";
constexpr std::string_view kControlledExecutableDigestLabel = "quillmere-controlled-executable-v1";

std::unexpected<NativeUninstallError> client_error(ClientErrorKind kind,
                                                   std::optional<std::uint32_t> code = std::nullopt) {
  return std::unexpected(NativeUninstallError{kind, code});
}

bool client_package_name(std::string_view name, std::string_view reserved) {
  return client_sources::is_package_name_text(name) && !platform::inventory::ascii_iequal(name, reserved);
}

std::optional<std::filesystem::path> client_canonical_host(const api::WindowsApi& windows,
                                                           std::string_view windows_path) {
  const auto* mapper = windows.paths;
  const auto host = mapper == nullptr ? std::nullopt : mapper->to_host(windows_path);
  if (!host) return std::nullopt;
  std::error_code error;
  auto canonical = std::filesystem::canonical(*host, error);
  if (error) return std::nullopt;
  return canonical;
}

// The program a Windows path starts, resolved through every link.
std::optional<std::filesystem::path> client_canonical_program(const api::WindowsApi& windows,
                                                              std::string_view windows_path) {
  const auto* tools = windows.tools;
  const auto program = tools == nullptr ? std::nullopt : tools->resolve_tool(windows_path);
  if (!program) return std::nullopt;
  std::error_code error;
  auto canonical = std::filesystem::canonical(*program, error);
  if (error) return std::nullopt;
  return canonical;
}

void client_hash_u64(blake3_hasher& hasher, std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
}

std::uint32_t client_windows_code(const api::WindowsApi& windows, std::uint32_t status) {
  const auto* tools = windows.tools;
  return tools != nullptr ? tools->windows_exit_code(status) : status;
}

}  // namespace

std::string scoop_script_path(std::string_view scoop_root) {
  return path::WindowsPath(std::string(scoop_root))
      .join("apps")
      .join("scoop")
      .join("current")
      .join("bin")
      .join("scoop.ps1")
      .text();
}

bool paths_match_after_canonicalization(const api::WindowsApi& windows, std::string_view a, std::string_view b) {
  if (windows_paths_equal(windows, a, b)) return true;
  const auto host_a = client_canonical_host(windows, a);
  const auto host_b = client_canonical_host(windows, b);
  return host_a && host_b && *host_a == *host_b;
}

RegistrationQuery resolve_scoop_uninstall(const api::WindowsApi& windows, std::string_view application_name,
                                          bool global, std::string_view scoop_root, std::string_view marker_digest,
                                          std::string_view script_digest) {
  if (!client_package_name(application_name, "scoop")) return client_error(ClientErrorKind::registration_changed);
  bool root_known = false;
  for (const auto& root : client_sources::locate_scoop_roots(windows)) {
    if (root.global == global && paths_match_after_canonicalization(windows, root.path, scoop_root)) root_known = true;
  }
  if (!root_known) return client_error(ClientErrorKind::registration_changed);
  const auto current =
      path::WindowsPath(std::string(scoop_root)).join("apps").join(std::string(application_name)).join("current");
  if (!client_sources::windows_folder_exists(windows, current.text()))
    return NativeRegistrationState::absent;
  const auto marker = client_sources::digest_package_marker_file(
      windows, {current.join("install.json").text(), current.join("manifest.json").text()});
  const auto script = client_sources::digest_package_marker_file(windows, {scoop_script_path(scoop_root)});
  if (!marker || !script || *marker != marker_digest || *script != script_digest) {
    return client_error(ClientErrorKind::registration_changed);
  }
  return NativeRegistrationState::installed;
}

RegistrationQuery resolve_chocolatey_uninstall(const api::WindowsApi& windows, std::string_view package_name,
                                               std::string_view install_root, std::string_view marker_digest,
                                               const command::ControlledExecutable& executable) {
  if (!client_package_name(package_name, "chocolatey")) return client_error(ClientErrorKind::registration_changed);
  const auto root = client_sources::locate_chocolatey_root(windows);
  if (!root || !paths_match_after_canonicalization(windows, install_root, root->path)) {
    return client_error(ClientErrorKind::registration_changed);
  }
  const auto program = command::revalidate_controlled_executable(executable);
  if (!program) return client_error(ClientErrorKind::registration_changed);
  const path::WindowsPath base{std::string(install_root)};
  bool in_place = false;
  for (const auto& candidate : {base.join("bin").join("choco.exe"), base.join("choco.exe")}) {
    const auto canonical = client_canonical_program(windows, candidate.text());
    if (canonical && *canonical == *program) in_place = true;
  }
  if (!in_place) return client_error(ClientErrorKind::registration_changed);
  const std::string name(package_name);
  const auto marker = base.join("lib").join(name).join(name + ".nuspec").text();
  if (!client_sources::windows_file_exists(windows, marker)) return NativeRegistrationState::absent;
  const auto digest = client_sources::digest_package_marker_file(windows, {marker});
  if (!digest || *digest != marker_digest) return client_error(ClientErrorKind::registration_changed);
  return NativeRegistrationState::installed;
}

std::optional<NativeUninstallError> refuse_elevated_chocolatey_package(const api::WindowsApi& windows,
                                                                       std::string_view install_root,
                                                                       std::string_view package_name) {
  const std::string name(package_name);
  const auto marker = path::WindowsPath{std::string(install_root)}.join("lib").join(name).join(name + ".nuspec").text();
  // As mapped, links left in place: a link on the way is itself a refusal.
  const auto* mapper = windows.paths;
  const auto host = mapper == nullptr ? std::nullopt : mapper->to_host(marker);
  if (!host) return NativeUninstallError{ClientErrorKind::registration_changed, std::nullopt};
  return refuse_elevated_program(*host);
}

std::string digest_controlled_executable(const command::ControlledExecutable& executable) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, kControlledExecutableDigestLabel.data(), kControlledExecutableDigestLabel.size());
  const std::string path = executable.canonical_path.string();
  client_hash_u64(hasher, path.size());
  blake3_hasher_update(&hasher, path.data(), path.size());
  const auto& identity = executable.identity;
  for (const std::uint64_t field :
       {identity.device, identity.inode, identity.length, static_cast<std::uint64_t>(identity.modified_ns),
        static_cast<std::uint64_t>(identity.changed_ns)}) {
    client_hash_u64(hasher, field);
  }
  std::array<std::uint8_t, 32> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return base::text::lower_hex(digest);
}

UninstallVerdict scoop_uninstall_result(std::uint32_t exit_code, const RegistrationQuery& postflight) {
  if (exit_code != 0) return client_error(ClientErrorKind::native_failure, exit_code);
  if (!postflight) return std::unexpected(postflight.error());
  if (*postflight != NativeRegistrationState::absent) return client_error(ClientErrorKind::registration_changed);
  return false;
}

NativeUninstallRun run_scoop_uninstall(const api::WindowsApi& windows,
                                       const platform::inventory::ScoopUninstall& target, const std::stop_token& stop) {
  const auto check = [&] {
    return resolve_scoop_uninstall(windows, target.app_name, target.global, target.install_root, target.marker_digest,
                                   target.script_digest);
  };
  const auto preflight = check();
  if (!preflight) return {std::unexpected(preflight.error())};
  if (*preflight != NativeRegistrationState::installed) return {client_error(ClientErrorKind::registration_changed)};
  // Scoop's global applications are installed by an administrator; they are left to one.
  if (target.global) return {client_error(ClientErrorKind::unsupported)};
  const auto powershell = resolve_windows_powershell_path(windows);
  if (!powershell) return {std::unexpected(powershell.error())};
  const UninstallLaunch launch{*powershell,
                               {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                                scoop_script_path(target.install_root), "uninstall", target.app_name}};
  const auto ran = run_user_context_uninstall_command(windows, launch, "windows_scoop", stop);
  if (ran.abandoned) return {false, true};
  if (!ran.exit_code) return {std::unexpected(ran.exit_code.error())};
  const RegistrationQuery postflight =
      *ran.exit_code == 0 ? check() : RegistrationQuery(NativeRegistrationState::installed);
  return {scoop_uninstall_result(*ran.exit_code, postflight)};
}

NativeUninstallRun run_chocolatey_uninstall(const api::WindowsApi& windows,
                                            const platform::inventory::ChocolateyUninstall& target,
                                            const std::stop_token& stop, const ElevatedUninstallOptions& elevated) {
  const auto& package = target.target;
  const auto check = [&] {
    return resolve_chocolatey_uninstall(windows, package.package_name, package.install_root, package.marker_digest,
                                        package.executable);
  };
  const auto preflight = check();
  if (!preflight) return {std::unexpected(preflight.error())};
  if (*preflight != NativeRegistrationState::installed) return {client_error(ClientErrorKind::registration_changed)};
  // The fallback root under ProgramData can be created by any user, with a
  // choco.exe of their own: only the root the machine's environment names is
  // ever run from, and only a program nobody else could have changed.
  const auto root = client_sources::locate_chocolatey_root(windows);
  if (!root || !root->trusted) {
    base::log::warn(kPackageClientLog, "windows_uninstall_elevated_program_refused", {{"reason", "untrusted_root"}});
    return {client_error(ClientErrorKind::unsupported)};
  }
  if (auto refused = refuse_elevated_program(package.executable.canonical_path)) return {std::unexpected(*refused)};
  if (auto refused = refuse_elevated_chocolatey_package(windows, package.install_root, package.package_name)) {
    return {std::unexpected(*refused)};
  }
  const auto* mapper = windows.paths;
  const auto host_root = mapper == nullptr ? std::nullopt : mapper->to_host(package.install_root);
  if (!host_root) return {client_error(ClientErrorKind::registration_changed)};
  const elevation::UninstallRequest request{elevation::ChocolateyUninstall{
      package.package_name, {*host_root}, package.marker_digest, digest_controlled_executable(package.executable)}};
  const auto ran = run_authorized_elevated_uninstall(windows, request, "windows_chocolatey", stop, windows.clock, elevated);
  if (ran.abandoned) return {false, true};
  if (!ran.exit_status) return {std::unexpected(ran.exit_status.error())};
  return {package_client_uninstall_result(client_windows_code(windows, *ran.exit_status), check())};
}

}  // namespace quillmere::platform::windows::uninstall
