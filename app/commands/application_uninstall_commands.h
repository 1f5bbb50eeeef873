#pragma once

// The catalog commands of the uninstall page: "scan_application_uninstall_catalog"
// lists every installed application with what can be done with it, reports its
// progress as "application-uninstall-progress", and keeps the catalog as the one
// the later uninstall commands act on. The icons of exactly that catalog's
// entries become what "get_application_icons" may decode for the page.

#include <memory>

#include "app/commands/application_icon_commands.h"
#include "app/dispatch/dispatcher.h"
#include "core/applications/uninstall/uninstall_catalog_cache.h"
#include "core/applications/uninstall/uninstall_catalog_scan.h"
#include "core/shared/operations/operation_coordinator.h"

namespace quillmere::app::commands {

inline constexpr dispatch::Command<dispatch::NoArguments, core::applications::uninstall::ApplicationUninstallCatalog>
    kScanApplicationUninstallCatalog{{"scan_application_uninstall_catalog", "applications",
                                      dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};

struct ApplicationUninstallCommandServices {
  // The program's; the group's own when empty.
  std::shared_ptr<core::applications::uninstall::ApplicationUninstallCatalogCache> cache;
  std::shared_ptr<ApplicationIconSources> icon_sources;
  core::shared::operations::OperationCoordinator* coordinator = nullptr;
  // The machine's facts unless a test replaces them.
  std::optional<core::applications::uninstall::UninstallCatalogSources> sources;
};

void register_application_uninstall_commands(dispatch::CommandRegistry& registry,
                                             ApplicationUninstallCommandServices services = {});

}  // namespace quillmere::app::commands
