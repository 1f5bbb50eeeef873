#include "app/commands/application_uninstall_commands.h"

#include "app/commands/call_helpers.h"
#include "app/events/desktop_events.h"
#include "core/shared/operations/operation_coordinator.h"

namespace quillmere::app::commands {

namespace uninstall = core::applications::uninstall;

void register_application_uninstall_commands(dispatch::CommandRegistry& registry,
                                             ApplicationUninstallCommandServices services) {
  if (!services.cache) services.cache = std::make_shared<uninstall::ApplicationUninstallCatalogCache>();
  if (!services.icon_sources) services.icon_sources = std::make_shared<ApplicationIconSources>();
  registry.add(
      kScanApplicationUninstallCatalog,
      [services = std::move(services)](dispatch::CommandCall& call, dispatch::NoArguments)
          -> dispatch::Outcome<dispatch::Written<uninstall::ApplicationUninstallCatalog>> {
        auto guard = core::shared::operations::begin_operation_on(
            services.coordinator, core::shared::operations::OperationKind::application_scan);
        if (!guard) return dispatch::refused(std::move(guard.error()));
        const auto sources = services.sources ? *services.sources : uninstall::default_uninstall_catalog_sources();
        auto catalog = uninstall::build_application_uninstall_catalog(
            guard->operation_id(), true, events::ScanProgressEmitter(call.app(), events::kApplicationUninstallProgress),
            guard->cancellation_token(), sources);
        if (!catalog) return dispatch::refused(std::move(catalog.error()));
        guard->mark_completed();
        services.cache->store_uninstall_catalog_cache(*catalog);
        std::vector<std::string> icons;
        for (const auto& candidate : catalog->candidates) {
          if (candidate.icon_path) icons.push_back(*candidate.icon_path);
        }
        services.icon_sources->replace_catalog(std::move(icons));
        return written_lossily(*catalog);
      });
}

}  // namespace quillmere::app::commands
