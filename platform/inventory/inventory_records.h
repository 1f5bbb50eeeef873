#pragma once

// The records of installed software that a platform capture hands to the
// core: applications with their identities in every source, the native command
// that removes each, the tools found on the search path, a few machine facts,
// and the completeness of each list. Paths are platform path texts kept as the
// system gave them. All records own their data; copies are deep.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/command/controlled_command.h"

namespace quillmere::platform::inventory {

// The order is also the sort order of identity lists.
enum class ApplicationIdentitySource : std::uint8_t {
  macosBundle,
  windowsRegistry,
  windowsMsi,
  windowsAppx,
  winget,
  steam,
  scoop,
  chocolatey,
  linuxApt,
  linuxSnap,
  linuxFlatpak,
  linuxPacman,
};

[[nodiscard]] std::string_view application_identity_source_name(ApplicationIdentitySource source) noexcept;

struct ApplicationSourceIdentity {
  ApplicationIdentitySource source = ApplicationIdentitySource::windowsRegistry;
  std::string identifier;
  friend bool operator==(const ApplicationSourceIdentity&, const ApplicationSourceIdentity&) = default;
};

enum class RegisteredCommandKind : std::uint8_t {
  executable,
  batchScript,
  rundll32,
  userPowershellScript,
  wingetProduct
};
[[nodiscard]] std::string_view registered_command_kind_name(RegisteredCommandKind kind) noexcept;

enum class UninstallDiagnostic : std::uint8_t {
  command_missing,
  command_unreadable,
  invalid_command,
  relative_executable,
  unresolved_environment,
  executable_missing,
  executable_access_denied,
  executable_probe_failed,
  invalid_executable,
  unsupported_command_host,
  registration_conflict,
};
[[nodiscard]] std::string_view uninstall_diagnostic_name(UninstallDiagnostic diagnostic) noexcept;

struct ChocolateyPackageTarget {
  command::ControlledExecutable executable;
  std::string install_root;
  std::string package_name;
  std::string marker_digest;
  std::uint64_t estimated_bytes = 0;
};

struct MsiUninstall {
  std::string product_code{};
  std::uint64_t estimated_bytes = 0;
  bool machine_context = false;
};
struct PackagedUninstall {
  std::string package_family_name;
  std::string package_full_name;
  std::uint64_t estimated_bytes = 0;
};
struct ScoopUninstall {
  std::string app_name;
  std::string install_root;
  bool global = false;
  std::string marker_digest;
  std::string script_digest;
  std::uint64_t estimated_bytes = 0;
};
struct ChocolateyUninstall {
  ChocolateyPackageTarget target;
};
struct RegisteredUninstall {
  std::string key_name;
  std::string uninstaller_digest;
  std::uint64_t estimated_bytes = 0;
  bool machine_scope = false;
  bool registry64 = false;
  RegisteredCommandKind command_kind = RegisteredCommandKind::executable;
};

using NativeUninstallCommand =
    std::variant<MsiUninstall, PackagedUninstall, ScoopUninstall, ChocolateyUninstall, RegisteredUninstall>;

struct InstalledApplicationRecord {
  std::optional<NativeUninstallCommand> native_uninstall;
  std::optional<std::uint64_t> last_used_at_ms;
  std::optional<std::uint64_t> installed_at_ms;
  std::optional<std::string> icon_path;
  std::optional<std::string> application_path;
  std::string identity_key;
  std::string primary_identifier;
  std::vector<std::string> identifiers;
  std::vector<ApplicationSourceIdentity> source_identities;
  std::string name;
  std::vector<std::string> possible_related_paths;
  std::optional<std::string> version;
  std::optional<std::string> publisher;
  std::uint64_t estimated_bytes = 0;
  bool system_signed = false;
  std::optional<UninstallDiagnostic> uninstall_diagnostic;
};

struct ToolExecutable {
  command::ControlledExecutable executable;
  // The file name the caller asked for ("conda.exe").
  std::string name;
};

struct PlatformApplicationInventory {
  std::vector<InstalledApplicationRecord> applications;
  std::vector<ToolExecutable> tools;
  std::vector<std::string> file_systems;
  std::vector<std::string> capabilities;
  std::string system_version;
  bool applications_complete = false;
  bool tools_complete = false;
  bool file_systems_complete = false;
  bool capabilities_complete = false;
};

struct PackageSourceFact {
  ApplicationIdentitySource source = ApplicationIdentitySource::winget;
  std::string identifier;
  std::string display_name;
  std::optional<std::string> version;
  std::optional<std::string> install_location;
  std::optional<std::uint64_t> modified_at_ms;
  std::uint64_t size_bytes = 0;
  bool standalone_application = false;
  std::optional<NativeUninstallCommand> uninstall_target;
};

struct PackageSourceFacts {
  std::vector<PackageSourceFact> facts;
  std::vector<std::string> detected_sources;
  bool complete = true;
};

}  // namespace quillmere::platform::inventory
