#pragma once

#include <memory>

#include "desktop/plugins/dialog.h"

namespace quillmere::desktop::window_mode {

// Dialogs for whichever mode the host ends up in: the toolkit's own dialogs once windows are
// open, otherwise `fallback` (by default the helper-program dialogs that browser mode uses).
// Safe to create before the host is chosen; each dialog decides when it is shown. Calls block
// the calling thread, which must not be the main loop's.
std::shared_ptr<plugins::DialogBackend> make_native_dialogs(std::shared_ptr<plugins::DialogBackend> fallback = {});

}  // namespace quillmere::desktop::window_mode
