#pragma once

// The catalog commands of the uninstall page: "scan_application_uninstall_catalog"
// lists every installed application with what can be done with it, reports its
// progress as "application-uninstall-progress", and keeps the catalog as the one
// the later uninstall commands act on. The icons of exactly that catalog's
// entries become what "get_application_icons" may decode for the page.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/commands/application_icon_commands.h"
#include "app/dispatch/dispatcher.h"
#include "core/applications/uninstall/native_uninstall_wait.h"
#include "core/applications/uninstall/record_removal.h"
#include "core/applications/uninstall/uninstall_catalog_cache.h"
#include "core/applications/uninstall/uninstall_catalog_scan.h"
#include "core/applications/uninstall/uninstall_execution.h"
#include "core/applications/uninstall/uninstall_preparation.h"
#include "core/operations/sealed_plans.h"
#include "core/shared/operations/operation_coordinator.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/uninstall/elevated_uninstall.h"

namespace quillmere::app::commands {

inline constexpr dispatch::Command<dispatch::NoArguments, core::applications::uninstall::ApplicationUninstallCatalog>
    kScanApplicationUninstallCatalog{{"scan_application_uninstall_catalog", "applications",
                                      dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};

// "prepare_application_uninstall_batch" seals the user's selection into a batch
// plan and previews it; "execute_application_uninstall_batch" runs (or previews
// again) a batch plan the page sends back, reporting each step as
// "application-uninstall-execution-progress". A preparation plans against the
// kept catalog while it is still good for execution, else against a fresh
// scan; a run rescans on its own and leaves the kept catalog alone, so the
// page scans again to see the machine as it is now.
struct PrepareApplicationUninstallBatchArguments {
  std::vector<core::applications::uninstall::ApplicationUninstallBatchSelection> selections;
  std::string catalog_revision;
};
struct ExecuteApplicationUninstallBatchArguments {
  core::applications::uninstall::ApplicationUninstallBatchPlan plan;
  bool dry_run = false;
  std::string authorization_prompt;
};

inline constexpr dispatch::Command<PrepareApplicationUninstallBatchArguments,
                                   core::applications::uninstall::ApplicationUninstallBatchPreparation>
    kPrepareApplicationUninstallBatch{{"prepare_application_uninstall_batch", "applications",
                                       dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<ExecuteApplicationUninstallBatchArguments,
                                   core::applications::uninstall::ApplicationUninstallBatchResult>
    kExecuteApplicationUninstallBatch{{"execute_application_uninstall_batch", "applications",
                                       dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};

// "remove_application_record" deletes the uninstall registration an
// application left behind. On success the kept catalog loses that application
// and no longer serves a preparation; on failure it is dropped altogether.
struct RemoveApplicationRecordArguments {
  std::string application_id;
};
inline constexpr dispatch::Command<RemoveApplicationRecordArguments, void> kRemoveApplicationRecord{
    {"remove_application_record", "applications", dispatch::CommandMode::PooledTask,
     dispatch::Rejection::CommandError}};

// "open_windows_installed_apps" opens the system's settings page of installed
// applications, for what cannot be removed here. "log_application_uninstall_details"
// writes a diagnostic line for an application of the kept catalog whose details
// the user opened; it answers null whether or not that catalog is still kept.
inline constexpr dispatch::Command<dispatch::NoArguments, void> kOpenWindowsInstalledApps{
    {"open_windows_installed_apps", "applications", dispatch::CommandMode::PooledTask,
     dispatch::Rejection::CommandError}};
struct LogApplicationUninstallDetailsArguments {
  std::string application_id;
  std::string catalog_revision;
};
inline constexpr dispatch::Command<LogApplicationUninstallDetailsArguments, void> kLogApplicationUninstallDetails{
    {"log_application_uninstall_details", "applications", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};

using NativeUninstallRun = decltype(core::applications::uninstall::UninstallExecutionServices::run_native);

// The platform's native uninstall of one application on `windows`, each waited for on a thread of
// `workers`, reaching the elevation broker through `elevated`, timed on `clock` (the program's).
[[nodiscard]] NativeUninstallRun platform_native_uninstall(
    std::shared_ptr<core::applications::uninstall::UninstallWorkerThreads> workers,
    platform::windows::api::WindowsApi windows, platform::windows::uninstall::ElevatedUninstallOptions elevated,
    const platform::host::Clock& clock);

// Every member is the program's; those held by reference must outlive the registry.
struct ApplicationUninstallCommandServices {
  // The kept catalog the later commands act on.
  core::applications::uninstall::ApplicationUninstallCatalogCache& cache;
  // Where the icon paths of the kept catalog are admitted for "get_application_icons".
  ApplicationIconSources& icon_sources;
  // The machine's facts the catalog is scanned from.
  core::applications::uninstall::UninstallCatalogSources sources;
  // The native uninstall of one application (`platform_native_uninstall`).
  NativeUninstallRun run_native;
  // The registry's removal, its machine keys through the program's elevated helper.
  core::applications::uninstall::RegistrationRemover remove_registration;
  // The batch prepared and not yet carried out (held under its id, with its digest).
  core::operations::PendingPlanSlot<std::string>& prepared_batches;
  // The program's Windows facilities: the machine the catalog's registrations are read from and
  // its installed-apps page is opened through.
  platform::windows::api::WindowsApi windows;
};

// The scans, preparations and runs take their operations, history and clock from the program's
// `area` services, which must outlive the registry.
void register_application_uninstall_commands(dispatch::CommandRegistry& registry,
                                             const core::operations::AreaServices& area,
                                             ApplicationUninstallCommandServices services);

}  // namespace quillmere::app::commands

namespace quillmere::base::json {

template <>
struct Record<app::commands::PrepareApplicationUninstallBatchArguments> {
  using T = app::commands::PrepareApplicationUninstallBatchArguments;
  static constexpr std::string_view name = "PrepareApplicationUninstallBatchArguments";
  static constexpr auto fields =
      field_list(field("selections", &T::selections), field("catalogRevision", &T::catalog_revision));
};

template <>
struct Record<app::commands::RemoveApplicationRecordArguments> {
  using T = app::commands::RemoveApplicationRecordArguments;
  static constexpr std::string_view name = "RemoveApplicationRecordArguments";
  static constexpr auto fields = field_list(field("applicationId", &T::application_id));
};

template <>
struct Record<app::commands::LogApplicationUninstallDetailsArguments> {
  using T = app::commands::LogApplicationUninstallDetailsArguments;
  static constexpr std::string_view name = "LogApplicationUninstallDetailsArguments";
  static constexpr auto fields =
      field_list(field("applicationId", &T::application_id), field("catalogRevision", &T::catalog_revision));
};

template <>
struct Record<app::commands::ExecuteApplicationUninstallBatchArguments> {
  using T = app::commands::ExecuteApplicationUninstallBatchArguments;
  static constexpr std::string_view name = "ExecuteApplicationUninstallBatchArguments";
  static constexpr auto fields = field_list(field("plan", &T::plan), field("dryRun", &T::dry_run),
                                            field("authorizationPrompt", &T::authorization_prompt));
};

}  // namespace quillmere::base::json
