#pragma once

// What the Windows startup source providers report and what a startup change
// asks of them. The enumerations are the catalog's vocabulary: a value's number
// is its position, so a provider's value passes into the catalog unchanged and
// aggregation may compare and sort values numerically. Each enumeration writes
// its camelCase name to JSON and its PascalCase name to log lines and digests.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"

namespace quillmere::platform::windows::startup {

enum class StartupSourceKind : std::uint8_t {
  registryRun,
  startupFolder,
  scheduledTask,
  service,
  packagedStartupTask,
  launchAgent,
  launchDaemon,
  loginItem,
  backgroundTask,
  embeddedItem,
  advancedAutoRun,
};
enum class StartupScope : std::uint8_t { currentUser, user, allUsers, machine, system };
enum class StartupTrigger : std::uint8_t {
  boot,
  userLogon,
  scheduled,
  event,
  keepAlive,
  shellLoad,
  applicationLaunch,
  unknown,
};
enum class StartupConfiguredState : std::uint8_t { enabled, disabled, unknown, notApplicable };
enum class StartupRuntimeState : std::uint8_t { running, stopped, loaded, unloaded, unknown };
enum class StartupControlCapability : std::uint8_t {
  toggleable,
  elevationRequired,
  removeOnly,
  systemManaged,
  policyManaged,
  viewOnly,
};
enum class StartupTrustState : std::uint8_t { system, verified, invalid, unsigned_, unknown };
enum class StartupDiagnosticCode : std::uint8_t {
  accessDenied,
  invalidData,
  missingIdentity,
  missingTarget,
  stateUnavailable,
  unsupportedFormat,
};
enum class StartupTargetKind : std::uint8_t { executable, application, script, service, task, other, unknown };
enum class StartupSummarySource : std::uint8_t {
  serviceDescription,
  taskDescription,
  packageManifest,
  versionInfo,
  bundleMetadata,
  sourceLabel,
  unavailable,
};
enum class StartupIdentityConfidence : std::uint8_t { exact, strong, probable, unresolved };
enum class StartupCoverageStatus : std::uint8_t { complete, partial, unavailable, failed, cancelled };
enum class StartupCoverageReason : std::uint8_t {
  accessDenied,
  apiUnavailable,
  cancelled,
  invalidData,
  notImplemented,
  stateUnavailable,
  unsupportedOperatingSystem,
};
// For enabled and disabled the numbers equal those of StartupConfiguredState.
enum class StartupDesiredState : std::uint8_t { enabled, disabled, removed };

// What an item starts.
struct PlatformStartupTarget {
  StartupTargetKind kind = StartupTargetKind::unknown;
  // The provider's key of what is started; empty when unresolved.
  std::string identity_key;
  // A Windows path text.
  std::optional<std::string> path;
  std::optional<std::string> executable_name;
  std::vector<std::string> arguments;
};

// Who owns an item and how it is described.
struct PlatformStartupIdentity {
  std::optional<std::string> owner_key;
  std::optional<std::string> owner_name;
  std::optional<std::string> publisher;
  std::optional<std::string> summary;
  StartupSummarySource summary_source = StartupSummarySource::unavailable;
  std::optional<std::string> version;
  std::optional<std::string> icon_path;
  StartupIdentityConfidence confidence = StartupIdentityConfidence::unresolved;
};

struct PlatformStartupItem {
  StartupSourceKind source_kind = StartupSourceKind::registryRun;
  StartupScope scope = StartupScope::currentUser;
  // Stable within its source; prefixed by the provider's own tag ("registry:", "service:" ...).
  std::string provider_item_id;
  std::string display_name;
  std::vector<StartupTrigger> triggers;
  std::optional<std::string> configuration_path;
  PlatformStartupTarget target;
  PlatformStartupIdentity identity;
  StartupConfiguredState configured_state = StartupConfiguredState::unknown;
  StartupRuntimeState runtime_state = StartupRuntimeState::unknown;
  StartupTrustState trust = StartupTrustState::unknown;
  StartupControlCapability control_capability = StartupControlCapability::viewOnly;
  std::vector<StartupDiagnosticCode> diagnostics;
  std::optional<std::uint64_t> modified_at_ms;
};

struct PlatformStartupSourceScan {
  std::string source_id;
  std::vector<PlatformStartupItem> items;
  std::uint64_t elapsed_ms = 0;
  bool required = true;
  StartupCoverageStatus status = StartupCoverageStatus::complete;
  std::optional<StartupCoverageReason> reason{};
};

// One change the platform layer is asked to make; `item` is the expected state.
struct PlatformStartupChangeRequest {
  PlatformStartupItem item;
  std::string provider_item_id;
  std::string source_id;
  StartupDesiredState desired_state = StartupDesiredState::disabled;
};

struct PlatformStartupChangeOutcome {
  StartupConfiguredState previous_state = StartupConfiguredState::unknown;
  // notApplicable after a removal.
  StartupConfiguredState configured_state = StartupConfiguredState::unknown;
  bool verified = false;

  friend bool operator==(const PlatformStartupChangeOutcome&, const PlatformStartupChangeOutcome&) = default;
};

// Windows path texts compared component by component: a trailing or doubled
// separator makes no difference, letter case does.
[[nodiscard]] bool startup_paths_equal(const std::optional<std::string>& a, const std::optional<std::string>& b);
[[nodiscard]] bool startup_target_equal(const PlatformStartupTarget& a, const PlatformStartupTarget& b);
[[nodiscard]] bool startup_identity_equal(const PlatformStartupIdentity& a, const PlatformStartupIdentity& b);
// Whether an item is unchanged since it was read: every field equal.
[[nodiscard]] bool startup_items_equal(const PlatformStartupItem& a, const PlatformStartupItem& b);

// Source ids.
inline constexpr std::string_view kRegistryRunSourceId = "windows.registry.run";
inline constexpr std::string_view kPackagedStartupTasksSourceId = "windows.packaged_startup_tasks";
inline constexpr std::string_view kStartupFolderSourceId = "windows.startup_folder";
inline constexpr std::string_view kUserStartupFolderSourceId = "windows.startup_folder.user";
inline constexpr std::string_view kCommonStartupFolderSourceId = "windows.startup_folder.common";
inline constexpr std::string_view kServicesSourceId = "windows.services";
inline constexpr std::string_view kScheduledTasksSourceId = "windows.scheduled_tasks";
inline constexpr std::string_view kAdvancedAutorunsSourceId = "windows.advanced_autoruns";

}  // namespace quillmere::platform::windows::startup

namespace quillmere::base::json {

template <>
struct Enum<platform::windows::startup::StartupSourceKind> {
  static constexpr std::string_view name = "StartupSourceKind";
  static constexpr std::array<std::string_view, 11> names{
      "registryRun",  "startupFolder", "scheduledTask",  "service",      "packagedStartupTask", "launchAgent",
      "launchDaemon", "loginItem",     "backgroundTask", "embeddedItem", "advancedAutoRun"};
};
template <>
struct Enum<platform::windows::startup::StartupScope> {
  static constexpr std::string_view name = "StartupScope";
  static constexpr std::array<std::string_view, 5> names{"currentUser", "user", "allUsers", "machine", "system"};
};
template <>
struct Enum<platform::windows::startup::StartupTrigger> {
  static constexpr std::string_view name = "StartupTrigger";
  static constexpr std::array<std::string_view, 8> names{"boot",      "userLogon", "scheduled",         "event",
                                                         "keepAlive", "shellLoad", "applicationLaunch", "unknown"};
};
template <>
struct Enum<platform::windows::startup::StartupConfiguredState> {
  static constexpr std::string_view name = "StartupConfiguredState";
  static constexpr std::array<std::string_view, 4> names{"enabled", "disabled", "unknown", "notApplicable"};
};
template <>
struct Enum<platform::windows::startup::StartupRuntimeState> {
  static constexpr std::string_view name = "StartupRuntimeState";
  static constexpr std::array<std::string_view, 5> names{"running", "stopped", "loaded", "unloaded", "unknown"};
};
template <>
struct Enum<platform::windows::startup::StartupControlCapability> {
  static constexpr std::string_view name = "StartupControlCapability";
  static constexpr std::array<std::string_view, 6> names{"toggleable",    "elevationRequired", "removeOnly",
                                                         "systemManaged", "policyManaged",     "viewOnly"};
};
template <>
struct Enum<platform::windows::startup::StartupTrustState> {
  static constexpr std::string_view name = "StartupTrustState";
  static constexpr std::array<std::string_view, 5> names{"system", "verified", "invalid", "unsigned", "unknown"};
};
template <>
struct Enum<platform::windows::startup::StartupDiagnosticCode> {
  static constexpr std::string_view name = "StartupDiagnosticCode";
  static constexpr std::array<std::string_view, 6> names{"accessDenied",  "invalidData",      "missingIdentity",
                                                         "missingTarget", "stateUnavailable", "unsupportedFormat"};
};
template <>
struct Enum<platform::windows::startup::StartupTargetKind> {
  static constexpr std::string_view name = "StartupTargetKind";
  static constexpr std::array<std::string_view, 7> names{"executable", "application", "script", "service",
                                                         "task",       "other",       "unknown"};
};
template <>
struct Enum<platform::windows::startup::StartupSummarySource> {
  static constexpr std::string_view name = "StartupSummarySource";
  static constexpr std::array<std::string_view, 7> names{"serviceDescription", "taskDescription", "packageManifest",
                                                         "versionInfo",        "bundleMetadata",  "sourceLabel",
                                                         "unavailable"};
};
template <>
struct Enum<platform::windows::startup::StartupIdentityConfidence> {
  static constexpr std::string_view name = "StartupIdentityConfidence";
  static constexpr std::array<std::string_view, 4> names{"exact", "strong", "probable", "unresolved"};
};
template <>
struct Enum<platform::windows::startup::StartupCoverageStatus> {
  static constexpr std::string_view name = "StartupCoverageStatus";
  static constexpr std::array<std::string_view, 5> names{"complete", "partial", "unavailable", "failed", "cancelled"};
};
template <>
struct Enum<platform::windows::startup::StartupCoverageReason> {
  static constexpr std::string_view name = "StartupCoverageReason";
  static constexpr std::array<std::string_view, 7> names{"accessDenied",
                                                         "apiUnavailable",
                                                         "cancelled",
                                                         "invalidData",
                                                         "notImplemented",
                                                         "stateUnavailable",
                                                         "unsupportedOperatingSystem"};
};
template <>
struct Enum<platform::windows::startup::StartupDesiredState> {
  static constexpr std::string_view name = "StartupDesiredState";
  static constexpr std::array<std::string_view, 3> names{"enabled", "disabled", "removed"};
};

}  // namespace quillmere::base::json
