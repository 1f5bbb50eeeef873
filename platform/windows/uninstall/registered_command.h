#pragma once

// What a registration's "UninstallString" may launch. The text is written by
// the application's installer and is not trusted: it becomes one of five kinds
// of command (a plain executable, a batch script, a validated rundll32 call, a
// PowerShell script in the user's own profile, a winget uninstall by product
// code) or is refused with the diagnostic the catalog shows. Script and command
// hosts are refused outright, so no registration can make us run an arbitrary
// script through them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/windows/api/windows_api.h"
#include "platform/windows/uninstall/native_uninstall_errors.h"

namespace quillmere::platform::windows::uninstall {

enum class Rundll32ResultPolicy : std::uint8_t { standard, nvidia_installer };

struct Rundll32UninstallCommand {
  std::string host;
  std::string arguments;         // "\"<library>\",<entry text as written>"
  std::string host_kind;         // "system32" or "syswow64"
  std::string entry_point_kind;  // "uninstall_package" or "named_export"
  bool parameters_present = false;
  Rundll32ResultPolicy result_policy = Rundll32ResultPolicy::standard;
  friend bool operator==(const Rundll32UninstallCommand&, const Rundll32UninstallCommand&) = default;
};

struct ExecutableCommand {
  std::string path;
  std::string arguments;
  friend bool operator==(const ExecutableCommand&, const ExecutableCommand&) = default;
};
struct BatchScriptCommand {
  std::string path;
  std::string arguments;
  friend bool operator==(const BatchScriptCommand&, const BatchScriptCommand&) = default;
};
struct UserPowershellScriptCommand {
  std::string script;
  std::vector<std::string> arguments;
  friend bool operator==(const UserPowershellScriptCommand&, const UserPowershellScriptCommand&) = default;
};
struct WingetProductCommand {
  std::string product_code;
  friend bool operator==(const WingetProductCommand&, const WingetProductCommand&) = default;
};

// Alternatives in the order of the kinds' codes (0 to 4).
using RegisteredUninstallCommand = std::variant<ExecutableCommand, BatchScriptCommand, Rundll32UninstallCommand,
                                                UserPowershellScriptCommand, WingetProductCommand>;

[[nodiscard]] RegisteredCommandKind registered_command_kind(const RegisteredUninstallCommand& command) noexcept;

[[nodiscard]] std::expected<RegisteredUninstallCommand, UninstallCommandRejection>
classify_registered_uninstall_command(const api::WindowsApi& windows, std::string_view command,
                                      std::string_view key_name, bool machine_scope);

[[nodiscard]] std::expected<Rundll32UninstallCommand, UninstallCommandRejection> validate_rundll32_uninstall_command(
    const api::WindowsApi& windows, std::string_view host, std::string_view arguments);

// Nothing when the path names a regular file; not followed when it is a link.
[[nodiscard]] std::optional<UninstallCommandRejection> probe_uninstall_file(const api::WindowsApi& windows,
                                                                            std::string_view windows_path,
                                                                            std::string_view reason,
                                                                            std::string_view target_kind);
[[nodiscard]] bool is_nvi2_package_uninstall(std::string_view library, std::string_view entry_point);

// "exe", "bat", "cmd", "ps1", "vbs", "dll", "msi"; "other"; "none" without an extension.
[[nodiscard]] std::string uninstall_target_kind(std::string_view windows_path);
[[nodiscard]] UninstallCommandRejection rejection_from_probe_error(std::string_view target_kind,
                                                                   const platform::error::IoError& error);
// Quotes (" or ') group, no escapes; nothing when a quote is left open.
[[nodiscard]] std::optional<std::vector<std::string>> split_quoted_arguments(std::string_view text);
[[nodiscard]] bool are_plain_script_arguments(const std::vector<std::string>& arguments);

struct RegisteredUninstallerDigest {
  RegisteredCommandKind kind = RegisteredCommandKind::executable;
  std::string digest;  // 64 lowercase hexadecimal digits
};
[[nodiscard]] std::expected<RegisteredUninstallerDigest, UninstallCommandRejection> digest_registered_uninstaller(
    const api::WindowsApi& windows, std::string_view command, std::string_view key_name, bool machine_scope);

// "application-" and 24 hexadecimal digits of the identity key's domain-separated digest.
[[nodiscard]] std::string derive_application_id(std::string_view identity_key);
// The id of "windows-registry:<machine|current-user>:<key name in ASCII lower case>".
[[nodiscard]] std::string windows_registry_application_id(std::string_view key_name, bool machine_scope);

}  // namespace quillmere::platform::windows::uninstall
