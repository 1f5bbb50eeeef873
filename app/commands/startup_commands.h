#pragma once

// The startup items commands: "scan_startup_catalog" reads every startup
// source into the current catalog, "prepare_startup_change" makes a plan from
// a selection of it and "execute_startup_change" carries a plan out. The
// cancellations are inline commands. Each body reads its arguments, calls the
// startup service and answers once.

#include <string>

#include "app/commands/command_error.h"
#include "app/dispatch/dispatcher.h"
#include "base/json/record.h"
#include "core/startup/startup_service.h"

namespace quillmere::app::commands {

struct PrepareStartupChangeArguments {
  core::startup::StartupChangeSelection selection;
};

struct ExecuteStartupChangeArguments {
  std::string plan_id;
  std::string authorization_prompt;
};

inline constexpr dispatch::Command<dispatch::NoArguments, core::startup::StartupCatalog> kScanStartupCatalog{
    {"scan_startup_catalog", "startup", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<PrepareStartupChangeArguments, core::startup::StartupChangePlan>
    kPrepareStartupChange{
        {"prepare_startup_change", "startup", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<ExecuteStartupChangeArguments, core::startup::StartupChangeResult>
    kExecuteStartupChange{
        {"execute_startup_change", "startup", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};

struct StartupCommandServices {
  // The process's own sources, dispatcher and history where empty.
  core::startup::StartupServiceContext context;
};

// The scans and changes run on the program's `area` services, which must outlive the registry.
void register_startup_commands(dispatch::CommandRegistry& registry, const core::operations::AreaServices& area,
                               StartupCommandServices services);

}  // namespace quillmere::app::commands

namespace quillmere::base::json {

template <>
struct Record<app::commands::PrepareStartupChangeArguments> {
  using T = app::commands::PrepareStartupChangeArguments;
  static constexpr std::string_view name = "PrepareStartupChangeArguments";
  static constexpr auto fields = field_list(field("selection", &T::selection));
};

template <>
struct Record<app::commands::ExecuteStartupChangeArguments> {
  using T = app::commands::ExecuteStartupChangeArguments;
  static constexpr std::string_view name = "ExecuteStartupChangeArguments";
  static constexpr auto fields =
      field_list(field("planId", &T::plan_id), field("authorizationPrompt", &T::authorization_prompt));
};

}  // namespace quillmere::base::json
