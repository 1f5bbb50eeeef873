#pragma once

// The vocabulary of the application uninstaller that the catalog uses: its
// enumerations with their JSON names, and the catalog, its candidates, their
// source identities and components, written to the page with their keys in
// declaration order. A candidate also carries, in memory only, the inventory's
// uninstall method and known executable paths, which planning needs and the
// page never sees.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "core/history/records.h"
#include "platform/inventory/inventory_records.h"

namespace quillmere::core::applications::uninstall {

using platform::inventory::ApplicationIdentitySource;
using platform::inventory::ApplicationSourceIdentity;
using platform::inventory::NativeUninstallCommand;
using platform::inventory::UninstallDiagnostic;

// Shared with the operation history, which stores them in its uninstall details.
using history::ApplicationInstallerKind;
using history::ApplicationPlatform;
using history::ApplicationUninstallComponentKind;

enum class ApplicationComponentRisk : std::uint8_t { required, rebuildable, userData };
// `uninstallerRunning`: an uninstaller an earlier run of the program started still works on it.
enum class ApplicationUninstallCapability : std::uint8_t {
  ready,
  applicationRunning,
  requiresElevation,
  protectedApplication,
  viewOnly,
  uninstallerRunning
};
enum class ApplicationRecordState : std::uint8_t { installed, orphanedRegistration };
enum class ApplicationUninstallExecutionMode : std::uint8_t { silent, interactive, externalClient };
enum class ApplicationSystemKind : std::uint8_t {
  unclassified,
  windowsSystemPackage,
  windowsBuiltinApp,
  windowsSharedPackage,
  sharedRuntime
};

[[nodiscard]] constexpr bool is_actionable(ApplicationUninstallCapability capability) noexcept {
  return capability == ApplicationUninstallCapability::ready ||
         capability == ApplicationUninstallCapability::requiresElevation;
}
[[nodiscard]] constexpr bool is_primary_component(ApplicationUninstallComponentKind kind) noexcept {
  return kind == ApplicationUninstallComponentKind::applicationBinary ||
         kind == ApplicationUninstallComponentKind::nativeInstaller;
}

// Log forms: "Ready", "ApplicationRunning", ...; "Installed", "OrphanedRegistration";
// "WindowsSystemPackage", ... and "windows_system_package", ...; "command_missing", ... ("none"
// when absent).
[[nodiscard]] std::string_view capability_debug_name(ApplicationUninstallCapability capability) noexcept;
[[nodiscard]] std::string_view record_state_debug_name(ApplicationRecordState state) noexcept;
[[nodiscard]] std::string_view system_kind_debug_name(ApplicationSystemKind kind) noexcept;
[[nodiscard]] std::string_view system_kind_log_name(ApplicationSystemKind kind) noexcept;
[[nodiscard]] std::string_view diagnostic_log_name(std::optional<UninstallDiagnostic> diagnostic) noexcept;

struct ApplicationUninstallComponent {
  std::string component_id;
  ApplicationUninstallComponentKind kind = ApplicationUninstallComponentKind::nativeInstaller;
  ApplicationComponentRisk risk = ApplicationComponentRisk::required;
  std::optional<std::string> path;
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
  bool default_selected = false;
  friend bool operator==(const ApplicationUninstallComponent&, const ApplicationUninstallComponent&) = default;
};

struct ApplicationUninstallCandidate {
  std::string application_id;
  std::string primary_identifier;
  std::vector<ApplicationSourceIdentity> source_identities;
  ApplicationSystemKind system_kind = ApplicationSystemKind::unclassified;
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> publisher;
  std::uint64_t estimated_bytes = 0;
  std::optional<std::uint64_t> last_used_at_ms;
  std::optional<std::uint64_t> installed_at_ms;
  ApplicationPlatform platform = ApplicationPlatform::windowsRegistry;
  std::optional<ApplicationInstallerKind> installer_kind;
  std::optional<ApplicationUninstallExecutionMode> execution_mode;
  ApplicationUninstallCapability capability = ApplicationUninstallCapability::viewOnly;
  ApplicationRecordState record_state = ApplicationRecordState::installed;
  std::optional<UninstallDiagnostic> uninstall_diagnostic;
  std::optional<std::string> application_path;
  std::vector<std::string> possible_related_paths;
  std::optional<std::string> icon_path;
  std::vector<std::string> running_processes;
  std::uint64_t total_bytes = 0;
  std::uint64_t default_selected_bytes = 0;
  bool associated_data_complete = false;
  std::vector<ApplicationUninstallComponent> components;
  // In memory only.
  std::optional<NativeUninstallCommand> uninstall_method;
  std::vector<std::string> known_executable_paths;
};

inline constexpr std::uint32_t kUninstallCatalogSchemaVersion = 11;

struct ApplicationUninstallCatalog {
  std::uint32_t schema_version = kUninstallCatalogSchemaVersion;
  std::uint64_t scanned_at_ms = 0;
  bool supported = true;
  bool execution_supported = true;
  bool catalog_actionable = false;
  bool inventory_complete = false;
  std::optional<std::string> catalog_revision;
  std::vector<ApplicationUninstallCandidate> candidates;
  std::uint64_t ready_count = 0;
  std::uint64_t blocked_count = 0;
  std::uint64_t hidden_count = 0;
  std::uint64_t related_directory_count = 0;
  std::uint64_t related_path_scan_elapsed_ms = 0;
  std::uint64_t elapsed_ms = 0;
};

// Recounts `ready_count` and `blocked_count` from the candidates.
void recount_uninstall_catalog(ApplicationUninstallCatalog& catalog) noexcept;

}  // namespace quillmere::core::applications::uninstall

namespace quillmere::base::json {

template <>
struct Enum<core::applications::uninstall::ApplicationComponentRisk> {
  static constexpr std::string_view name = "ApplicationComponentRisk";
  static constexpr std::array<std::string_view, 3> names{"required", "rebuildable", "userData"};
};
template <>
struct Enum<core::applications::uninstall::ApplicationUninstallCapability> {
  static constexpr std::string_view name = "ApplicationUninstallCapability";
  static constexpr std::array<std::string_view, 6> names{"ready",    "applicationRunning", "requiresElevation",
                                                         "protectedApplication", "viewOnly", "uninstallerRunning"};
};
template <>
struct Enum<core::applications::uninstall::ApplicationRecordState> {
  static constexpr std::string_view name = "ApplicationRecordState";
  static constexpr std::array<std::string_view, 2> names{"installed", "orphanedRegistration"};
};
template <>
struct Enum<core::applications::uninstall::ApplicationUninstallExecutionMode> {
  static constexpr std::string_view name = "ApplicationUninstallExecutionMode";
  static constexpr std::array<std::string_view, 3> names{"silent", "interactive", "externalClient"};
};
template <>
struct Enum<core::applications::uninstall::ApplicationSystemKind> {
  static constexpr std::string_view name = "ApplicationSystemKind";
  static constexpr std::array<std::string_view, 5> names{"unclassified", "windowsSystemPackage", "windowsBuiltinApp",
                                                         "windowsSharedPackage", "sharedRuntime"};
};
template <>
struct Enum<platform::inventory::UninstallDiagnostic> {
  static constexpr std::string_view name = "ApplicationUninstallDiagnostic";
  static constexpr std::array<std::string_view, 11> names{
      "commandMissing",        "commandUnreadable",      "invalidCommand",         "relativeExecutable",
      "unresolvedEnvironment", "executableMissing",      "executableAccessDenied", "executableProbeFailed",
      "invalidExecutable",     "unsupportedCommandHost", "registrationConflict"};
};
template <>
struct Enum<platform::inventory::ApplicationIdentitySource> {
  static constexpr std::string_view name = "ApplicationIdentitySource";
  static constexpr std::array<std::string_view, 12> names{
      "macosBundle", "windowsRegistry", "windowsMsi", "windowsAppx", "winget",       "steam",
      "scoop",       "chocolatey",      "linuxApt",   "linuxSnap",   "linuxFlatpak", "linuxPacman"};
};

template <>
struct Record<platform::inventory::ApplicationSourceIdentity> {
  using T = platform::inventory::ApplicationSourceIdentity;
  static constexpr std::string_view name = "ApplicationSourceIdentity";
  static constexpr auto fields = field_list(field("source", &T::source), field("identifier", &T::identifier));
};

template <>
struct Record<core::applications::uninstall::ApplicationUninstallComponent> {
  using T = core::applications::uninstall::ApplicationUninstallComponent;
  static constexpr std::string_view name = "ApplicationUninstallComponent";
  static constexpr auto fields = field_list(
      field("componentId", &T::component_id),
      field("kind", &T::kind),
      field("risk", &T::risk),
      field("path", &T::path),
      field("bytes", &T::bytes),
      field("fileCount", &T::file_count),
      field("defaultSelected", &T::default_selected));
};

template <>
struct Record<core::applications::uninstall::ApplicationUninstallCandidate> {
  using T = core::applications::uninstall::ApplicationUninstallCandidate;
  static constexpr std::string_view name = "ApplicationUninstallCandidate";
  static constexpr auto fields = field_list(
      field("applicationId", &T::application_id),
      field("primaryIdentifier", &T::primary_identifier),
      field("sourceIdentities", &T::source_identities),
      field("systemKind", &T::system_kind),
      field("name", &T::name),
      field("version", &T::version),
      field("publisher", &T::publisher),
      field("estimatedBytes", &T::estimated_bytes),
      field("lastUsedAtMs", &T::last_used_at_ms),
      field("installedAtMs", &T::installed_at_ms),
      field("platform", &T::platform),
      field("installerKind", &T::installer_kind),
      field("executionMode", &T::execution_mode),
      field("capability", &T::capability),
      field("recordState", &T::record_state),
      field("uninstallDiagnostic", &T::uninstall_diagnostic),
      field("applicationPath", &T::application_path),
      field("possibleRelatedPaths", &T::possible_related_paths),
      field("iconPath", &T::icon_path),
      field("runningProcesses", &T::running_processes),
      field("totalBytes", &T::total_bytes),
      field("defaultSelectedBytes", &T::default_selected_bytes),
      field("associatedDataComplete", &T::associated_data_complete),
      field("components", &T::components));
};

template <>
struct Record<core::applications::uninstall::ApplicationUninstallCatalog> {
  using T = core::applications::uninstall::ApplicationUninstallCatalog;
  static constexpr std::string_view name = "ApplicationUninstallCatalog";
  static constexpr auto fields = field_list(
      field("schemaVersion", &T::schema_version),
      field("scannedAtMs", &T::scanned_at_ms),
      field("supported", &T::supported),
      field("executionSupported", &T::execution_supported),
      field("catalogActionable", &T::catalog_actionable),
      field("inventoryComplete", &T::inventory_complete),
      field("catalogRevision", &T::catalog_revision),
      field("candidates", &T::candidates),
      field("readyCount", &T::ready_count),
      field("blockedCount", &T::blocked_count),
      field("hiddenCount", &T::hidden_count),
      field("relatedDirectoryCount", &T::related_directory_count),
      field("relatedPathScanElapsedMs", &T::related_path_scan_elapsed_ms),
      field("elapsedMs", &T::elapsed_ms));
};

}  // namespace quillmere::base::json
