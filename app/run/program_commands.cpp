#include "app/run/program_services.h"

#include "app/commands/ai_commands.h"
#include "app/commands/app_update_commands.h"
#include "app/commands/application_icon_commands.h"
#include "app/commands/application_uninstall_commands.h"
#include "app/commands/cleanup_commands.h"
#include "app/commands/duplicate_file_commands.h"
#include "app/commands/feedback_commands.h"
#include "app/commands/file_icon_commands.h"
#include "app/commands/folder_listing_commands.h"
#include "app/commands/history_commands.h"
#include "app/commands/large_file_commands.h"
#include "app/commands/startup_commands.h"
#include "app/commands/storage_commands.h"
#include "app/commands/system_maintenance_commands.h"
#include "app/commands/system_settings_commands.h"
#include "app/product/service_overrides.h"
#include "app/resident/main_window_commands.h"
#include "app/resident/monitoring_commands.h"

namespace quillmere::app::run {

void register_program_commands(dispatch::CommandRegistry& registry, ProgramServices& services) {
  // Each feature adds its group's registration here as it lands.
  commands::StorageCommandServices storage;
  storage.analysis.cache = &services.analysis_index;
  commands::register_storage_commands(registry, storage);
  commands::CleanupCommandServices cleanup;
  cleanup.execution.cleanup.cleaners = &services.special_cleaners;
  commands::register_cleanup_commands(registry, std::move(cleanup));
  // Deleting selected large files keeps the analysis's cached sizes in step.
  commands::LargeFileCommandServices large_files;
  large_files.deletion.cache = &services.analysis_index;
  commands::register_large_file_commands(registry, std::move(large_files));
  commands::DuplicateFileCommandServices duplicates;
  duplicates.scan.cache = &services.duplicate_hashes;
  duplicates.deletion.hash_cache = &services.duplicate_hashes;
  duplicates.deletion.cache = &services.analysis_index;
  commands::register_duplicate_file_commands(registry, std::move(duplicates));
  commands::register_history_commands(registry);
  commands::register_system_settings_commands(registry);
  commands::register_system_maintenance_commands(registry);
  commands::register_app_update_commands(registry);
  commands::register_ai_commands(registry);
  const auto overrides = product::service_overrides();
  commands::register_feedback_commands(registry, {overrides.feedback_origin, overrides.ca_file});
  commands::register_folder_listing_commands(registry);
  resident::register_main_window_commands(registry);
  resident::register_resident_monitoring_commands(registry);
  commands::register_file_icon_commands(registry);
  commands::register_application_icon_commands(registry);
  commands::register_startup_commands(registry);
  commands::register_application_uninstall_commands(registry);
}

}  // namespace quillmere::app::run
