#include "app/run/command_registrations.h"

#include "app/resident/main_window_commands.h"

namespace quillmere::app::run {

void register_program_commands(dispatch::CommandRegistry& registry) {
  // Each feature adds its group's registration here as it lands.
  resident::register_main_window_commands(registry);
}

}  // namespace quillmere::app::run
