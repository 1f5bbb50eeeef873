#pragma once

// The leftover commands of the application pages: "scan_application_leftovers"
// lists the folders uninstalled applications left behind and keeps that list
// as the one "execute_application_leftovers" checks the reviewed candidates
// against before it removes any of them. Its cancellation is an inline command.
// "close_application_uninstall_applications" closes applications the cached
// uninstall catalog shows running and stores the catalog it updated; while it
// waits it tells, after each look, what is left of each application and for
// how long it has waited ("application-uninstall-close-progress").

#include <memory>
#include <string>
#include <vector>

#include "app/commands/cleanup_commands.h"
#include "app/dispatch/dispatcher.h"
#include "base/json/record.h"
#include "core/applications/leftovers/leftover_service.h"
#include "core/applications/uninstall/catalog_close.h"
#include "core/applications/uninstall/uninstall_catalog_cache.h"

namespace quillmere::app::commands {

struct ExecuteApplicationLeftoversArguments {
  std::vector<core::applications::leftovers::ApplicationLeftoverPlanItem> reviewed_items;
  bool dry_run = false;
  std::string deep_cleanup_operation_id;
};

struct CloseUninstallApplicationsArguments {
  core::applications::uninstall::ApplicationUninstallCloseRequest request;
  std::string catalog_revision;
};

struct ApplicationUninstallCloseAnswer {
  ApplicationCloseAnswer close_result;
  core::applications::uninstall::ApplicationUninstallCatalog catalog;
  // The requested applications the program cannot end, known by name only: the page asks the
  // user to close them and checks again rather than offering a force the back end refuses.
  std::vector<std::string> manual_close_application_ids;
};

inline constexpr dispatch::Command<CloseUninstallApplicationsArguments, ApplicationUninstallCloseAnswer>
    kCloseApplicationUninstallApplications{{"close_application_uninstall_applications", "applications",
                                            dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<dispatch::NoArguments, core::applications::leftovers::ApplicationLeftoverScanResult>
    kScanApplicationLeftovers{{"scan_application_leftovers", "applications", dispatch::CommandMode::PooledTask,
                               dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<ExecuteApplicationLeftoversArguments,
                                   core::applications::leftovers::ApplicationLeftoverExecutionResult>
    kExecuteApplicationLeftovers{{"execute_application_leftovers", "applications", dispatch::CommandMode::PooledTask,
                                  dispatch::Rejection::CommandError}};

struct ApplicationLeftoverCommandServices {
  // The program's.
  std::shared_ptr<core::applications::leftovers::ApplicationLeftoverService> service;
  // The program's uninstall catalog, which must outlive the registry.
  core::applications::uninstall::ApplicationUninstallCatalogCache& catalog_cache;
  // How the catalog's applications are closed (`catalog_machine_close_services` of the program's machine).
  core::applications::uninstall::CatalogCloseServices close;
};

// The closes run as operations of the program's `area` coordinator, which must outlive the registry.
void register_application_leftover_commands(dispatch::CommandRegistry& registry,
                                            const core::operations::AreaServices& area,
                                            ApplicationLeftoverCommandServices services);

}  // namespace quillmere::app::commands

namespace quillmere::base::json {

template <>
struct Record<app::commands::ExecuteApplicationLeftoversArguments> {
  using T = app::commands::ExecuteApplicationLeftoversArguments;
  static constexpr std::string_view name = "ExecuteApplicationLeftoversArguments";
  static constexpr auto fields = field_list(field("reviewedItems", &T::reviewed_items), field("dryRun", &T::dry_run),
                                            field("deepCleanupOperationId", &T::deep_cleanup_operation_id));
};

template <>
struct Record<core::applications::uninstall::ApplicationUninstallCloseRequest> {
  using T = core::applications::uninstall::ApplicationUninstallCloseRequest;
  static constexpr std::string_view name = "ApplicationUninstallCloseRequest";
  static constexpr auto fields = field_list(field("applicationIds", &T::application_ids), field("mode", &T::mode));
};

template <>
struct Record<core::applications::uninstall::ApplicationUninstallCloseProgressTarget> {
  using T = core::applications::uninstall::ApplicationUninstallCloseProgressTarget;
  static constexpr std::string_view name = "ApplicationUninstallCloseProgressTarget";
  static constexpr auto fields = field_list(field("applicationId", &T::application_id),
                                            field("remainingProcessCount", &T::remaining_process_count));
};

template <>
struct Record<core::applications::uninstall::ApplicationUninstallCloseProgress> {
  using T = core::applications::uninstall::ApplicationUninstallCloseProgress;
  static constexpr std::string_view name = "ApplicationUninstallCloseProgressEvent";
  static constexpr auto fields =
      field_list(field("mode", &T::mode), field("elapsedMs", &T::elapsed_ms), field("targets", &T::targets));
};

template <>
struct Record<app::commands::CloseUninstallApplicationsArguments> {
  using T = app::commands::CloseUninstallApplicationsArguments;
  static constexpr std::string_view name = "CloseUninstallApplicationsArguments";
  static constexpr auto fields =
      field_list(field("request", &T::request), field("catalogRevision", &T::catalog_revision));
};

template <>
struct Record<app::commands::ApplicationUninstallCloseAnswer> {
  using T = app::commands::ApplicationUninstallCloseAnswer;
  static constexpr std::string_view name = "ApplicationUninstallCloseResult";
  static constexpr auto fields = field_list(field("closeResult", &T::close_result), field("catalog", &T::catalog),
                                            field("manualCloseApplicationIds", &T::manual_close_application_ids));
};

}  // namespace quillmere::base::json
