#include "app/run/command_registrations.h"

#include "app/commands/app_update_commands.h"
#include "app/commands/application_icon_commands.h"
#include "app/commands/duplicate_file_commands.h"
#include "app/commands/file_icon_commands.h"
#include "app/commands/cleanup_commands.h"
#include "app/commands/folder_listing_commands.h"
#include "app/commands/history_commands.h"
#include "app/commands/large_file_commands.h"
#include "app/commands/storage_commands.h"
#include "app/resident/main_window_commands.h"

namespace quillmere::app::run {

void register_program_commands(dispatch::CommandRegistry& registry) {
  // Each feature adds its group's registration here as it lands.
  commands::register_storage_commands(registry);
  commands::register_cleanup_commands(registry);
  commands::register_large_file_commands(registry);
  commands::register_duplicate_file_commands(registry);
  commands::register_history_commands(registry);
  commands::register_app_update_commands(registry);
  commands::register_folder_listing_commands(registry);
  resident::register_main_window_commands(registry);
  commands::register_file_icon_commands(registry);
  commands::register_application_icon_commands(registry);
}

}  // namespace quillmere::app::run
