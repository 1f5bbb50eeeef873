#pragma once

// One executed application uninstall batch: one entry per application, each
// with the component actions that the execution reported.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/history/leftover_details.h"

namespace quillmere::core::history {

// The platform family of a catalog entry.
enum class ApplicationPlatform : std::uint8_t { macosBundle, windowsRegistry, linuxPackage };

enum class ApplicationInstallerKind : std::uint8_t {
  windowsMsi,
  windowsAppx,
  windowsScoop,
  windowsChocolatey,
  windowsRegistered,
};

enum class ApplicationUninstallComponentKind : std::uint8_t {
  applicationBinary,
  // Removed by the application's own uninstaller.
  nativeInstaller,
  cache,
  applicationSupport,
  preferences,
  logs,
  savedState,
  sandboxContainer,
  webData,
};

enum class ApplicationUninstallFailureReason : std::uint8_t {
  applicationUnavailable,
  applicationRunning,
  processStateUnavailable,
  catalogChanged,
  componentUnavailable,
  componentChanged,
  unsupportedExecutor,
  executionAborted,
  externalUninstallerContinuing,
  permanentDeleteFailed,
  recoveryRequired,
  nativeInstallerFailed,
  removalUnconfirmed,
  nativeInstallerFailedAfterRemoval,
  verificationFailed,
};

// An uninstaller that outlived the program that started it, as it ran: its process id, its start
// time (clock ticks after boot) and the file it ran, so that a process that later took the same id
// is never taken for it.
struct UninstallerProcess {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  std::string executable;
  friend bool operator==(const UninstallerProcess&, const UninstallerProcess&) = default;
};

struct ApplicationUninstallActionResult {
  std::string component_id;
  ApplicationUninstallComponentKind kind = ApplicationUninstallComponentKind::applicationBinary;
  ApplicationActionStatus status = ApplicationActionStatus::previewed;
  std::optional<ApplicationUninstallFailureReason> reason;
  std::uint64_t expected_bytes = 0;
  std::uint64_t released_bytes = 0;
  // Kept while the action is still running.
  std::optional<UninstallerProcess> uninstaller;

  friend bool operator==(const ApplicationUninstallActionResult&, const ApplicationUninstallActionResult&) = default;
};

struct ApplicationUninstallApplicationDetails {
  bool restart_required = false;
  std::string plan_id;
  std::string application_id;
  std::string application_name;
  std::string application_identifier;
  std::optional<std::string> application_version;
  std::optional<std::string> application_publisher;
  ApplicationPlatform application_platform = ApplicationPlatform::windowsRegistry;
  std::optional<ApplicationInstallerKind> installer_kind;
  std::vector<std::string> component_ids;
  std::vector<ApplicationUninstallActionResult> actions;

  friend bool operator==(const ApplicationUninstallApplicationDetails&,
                         const ApplicationUninstallApplicationDetails&) = default;
};

struct ApplicationUninstallOperationDetails {
  std::string batch_id;
  std::vector<ApplicationUninstallApplicationDetails> applications;
  bool restart_required = false;

  friend bool operator==(const ApplicationUninstallOperationDetails&,
                         const ApplicationUninstallOperationDetails&) = default;
};

}  // namespace quillmere::core::history
