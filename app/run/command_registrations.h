#pragma once

#include "app/dispatch/dispatcher.h"

namespace quillmere::app::run {

// Registers the body of every command this build serves, each group through
// its own registration function. The shell's inline commands are registered by
// the run itself.
void register_program_commands(dispatch::CommandRegistry& registry);

}  // namespace quillmere::app::run
