#pragma once

// The leftover commands of the application pages: "scan_application_leftovers"
// lists the folders uninstalled applications left behind and keeps that list
// as the one "execute_application_leftovers" checks the reviewed candidates
// against before it removes any of them. Its cancellation is an inline command.

#include <memory>
#include <string>
#include <vector>

#include "app/dispatch/dispatcher.h"
#include "base/json/record.h"
#include "core/applications/leftovers/leftover_service.h"

namespace quillmere::app::commands {

struct ExecuteApplicationLeftoversArguments {
  std::vector<core::applications::leftovers::ApplicationLeftoverPlanItem> reviewed_items;
  bool dry_run = false;
  std::string deep_cleanup_operation_id;
};

inline constexpr dispatch::Command<dispatch::NoArguments, core::applications::leftovers::ApplicationLeftoverScanResult>
    kScanApplicationLeftovers{{"scan_application_leftovers", "applications", dispatch::CommandMode::PooledTask,
                               dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<ExecuteApplicationLeftoversArguments,
                                   core::applications::leftovers::ApplicationLeftoverExecutionResult>
    kExecuteApplicationLeftovers{{"execute_application_leftovers", "applications", dispatch::CommandMode::PooledTask,
                                  dispatch::Rejection::CommandError}};

struct ApplicationLeftoverCommandServices {
  // The process's service (its machine, coordinator and history) when empty.
  std::shared_ptr<core::applications::leftovers::ApplicationLeftoverService> service;
};

void register_application_leftover_commands(dispatch::CommandRegistry& registry,
                                            ApplicationLeftoverCommandServices services = {});

}  // namespace quillmere::app::commands

namespace quillmere::base::json {

template <>
struct Record<app::commands::ExecuteApplicationLeftoversArguments> {
  using T = app::commands::ExecuteApplicationLeftoversArguments;
  static constexpr std::string_view name = "ExecuteApplicationLeftoversArguments";
  static constexpr auto fields = std::tuple{field("reviewedItems", &T::reviewed_items), field("dryRun", &T::dry_run),
                                            field("deepCleanupOperationId", &T::deep_cleanup_operation_id)};
};

}  // namespace quillmere::base::json
