#pragma once

#include "app/dispatch/dispatcher.h"

namespace quillmere::app::resident {

// Registers "resident_open_main" (open the main window on a page, source "panel") and
// "resident_main_ready" (the page's ready handshake, answering the page to show or null).
void register_main_window_commands(dispatch::CommandRegistry& registry);

}  // namespace quillmere::app::resident
