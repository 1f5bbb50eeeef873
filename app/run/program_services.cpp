#include "app/run/program_services.h"

#include "core/cleanup/codex_archived_sessions.h"
#include "core/cleanup/command_cleaners.h"
#include "core/cleanup/dropbox_cache.h"
#include "core/cleanup/model_stores/ai_model_preview.h"
#include "core/cleanup/project_artifacts/project_artifact_cleaner.h"
#include "core/cleanup/special_cleaners.h"
#include "core/cleanup/toolchains/rust_toolchains.h"
#include "core/cleanup/windows_system_cleaners.h"
#include "platform/windows/file_layout/machine_volumes.h"

namespace quillmere::app::run {

ProgramServices::ProgramServices(ProgramOptions given)
    : options(std::move(given)),
      coordinator([storage = options.storage] { return storage.runtime_directory(); }, options.clock.steady()),
      history(std::make_shared<core::history::HistoryStore>(
          core::history::application_history_options(options.storage, options.clock))),
      area(coordinator, *history, options.clock, options.storage, options.processes,
           core::filesystem::permanent_delete::host_deleter(deletion_journal)),
      launcher(platform::host::make_host_process_launcher(options.clock)),
      icon_sources(std::make_shared<commands::ApplicationIconSources>()),
      inventory(std::make_shared<core::applications::catalog::ApplicationInventoryCache>(
          core::applications::catalog::platform_application_inventory_sources(options.windows),
          options.clock.steady())),
      uninstall_catalog(std::make_shared<core::applications::uninstall::ApplicationUninstallCatalogCache>()),
      maintenance(area, core::maintenance::windows_maintenance_inspector(options.windows),
                  core::maintenance::windows_maintenance_runner(options.windows, {.launch = elevation})) {
  project_roots->storage = options.storage;
  if (options.windows_presented && options.windows.volumes != nullptr) {
    layout_volumes = platform::windows::file_layout::machine_layout_volumes(*options.windows.volumes);
  }
}

std::unique_ptr<ProgramServices> build_program_services(ProgramOptions options) {
  auto services = std::make_unique<ProgramServices>(options);
  namespace cleanup = core::cleanup;
  auto& registry = services->special_cleaners;
  // The order the scan previews and lists them in; the project rules come last.
  cleanup::cleaners::register_command_cleaners(registry, services->area.time());
  // Every cleaner that asks what runs asks the program's one view of it.
  const auto& processes = services->area.processes();
  cleanup::model_stores::register_ai_model_storage_cleaners(registry, processes);
  registry.add(cleanup::cleaners::make_codex_archived_sessions_cleaner({}));
  cleanup::toolchains::register_rust_toolchains_cleaner(registry, services->project_roots, services->area.time());
  registry.add(cleanup::make_universal_binaries_cleaner());
  registry.add(cleanup::cleaners::make_dropbox_cache_cleaner(cleanup::cleaners::dropbox_cache_environment(processes)));
  cleanup::windows_system::register_windows_system_cleaners(
      registry, options.windows, cleanup::windows_system::helper_elevated_disk_cleanup(services->elevation),
      std::make_shared<cleanup::windows_system::DiskCleanupCache>(), options.windows_presented);
  cleanup::project_artifacts::register_host_project_artifact_cleaners(registry, services->project_roots, processes,
                                                                      services->area.time());
  return services;
}

}  // namespace quillmere::app::run
