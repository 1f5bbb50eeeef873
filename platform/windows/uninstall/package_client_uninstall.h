#pragma once

// Uninstalls carried out by a package manager's own client: Scoop for its
// per-user applications, Chocolatey for its packages. Before the client runs,
// the package must still be exactly what the inventory recorded (its marker
// files and the client program, by digest), and the client itself is never
// taken from the target: Scoop's script sits at a fixed place under a Scoop
// root the machine names, Chocolatey's program under the install root the
// machine's environment names. Chocolatey needs administrator rights, so its
// program and every folder above it must be out of reach of other users.

#include <string>
#include <string_view>

#include "platform/command/controlled_command.h"
#include "platform/inventory/inventory_records.h"
#include "platform/windows/uninstall/native_dispatch.h"

namespace quillmere::platform::windows::uninstall {

// Installed when the application folder and the Scoop script still carry the
// recorded digests; absent when the folder is gone; every mismatch (name,
// root, digests) is a changed registration.
[[nodiscard]] RegistrationQuery resolve_scoop_uninstall(const api::WindowsApi& windows,
                                                        std::string_view application_name, bool global,
                                                        std::string_view scoop_root, std::string_view marker_digest,
                                                        std::string_view script_digest);
[[nodiscard]] std::string scoop_script_path(std::string_view scoop_root);

// Installed when the package's description still carries the recorded digest
// and the recorded program is still the client at its place under the root;
// absent when the description is gone.
[[nodiscard]] RegistrationQuery resolve_chocolatey_uninstall(const api::WindowsApi& windows,
                                                             std::string_view package_name,
                                                             std::string_view install_root,
                                                             std::string_view marker_digest,
                                                             const command::ControlledExecutable& executable);

// Nothing when the package's folder below the root (lib\<package>, by its
// description) and every folder above it are the superuser's alone; else the
// refusal. The client runs the package's own scripts with its rights.
[[nodiscard]] std::optional<NativeUninstallError> refuse_elevated_chocolatey_package(const api::WindowsApi& windows,
                                                                                     std::string_view install_root,
                                                                                     std::string_view package_name);

// Both paths resolved through the file system where they can be, then compared
// in their comparison form.
[[nodiscard]] bool paths_match_after_canonicalization(const api::WindowsApi& windows, std::string_view a,
                                                      std::string_view b);

// The digest an elevated request names a program by: its canonical path and identity.
[[nodiscard]] std::string digest_controlled_executable(const command::ControlledExecutable& executable);

[[nodiscard]] NativeUninstallRun run_scoop_uninstall(const api::WindowsApi& windows,
                                                     const platform::inventory::ScoopUninstall& target,
                                                     const std::stop_token& stop);
[[nodiscard]] NativeUninstallRun run_chocolatey_uninstall(const api::WindowsApi& windows,
                                                          const platform::inventory::ChocolateyUninstall& target,
                                                          const std::stop_token& stop,
                                                          const ElevatedUninstallOptions& elevated);

// The client's exit code, then the state read after it: Scoop knows no restart codes.
[[nodiscard]] UninstallVerdict scoop_uninstall_result(std::uint32_t exit_code, const RegistrationQuery& postflight);

}  // namespace quillmere::platform::windows::uninstall
