#include "app/run/command_registrations.h"

namespace quillmere::app::run {

void register_program_commands(dispatch::CommandRegistry& registry) {
  // Each feature adds its group's registration here as it lands.
  (void)registry;
}

}  // namespace quillmere::app::run
