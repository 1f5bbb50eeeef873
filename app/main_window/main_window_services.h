#pragma once

// What the application run and its start-up call of the main window, its state restore and the
// web-view runtime prompt, put into the shell's service slots.

#include <memory>

#include "app/run/shell_services.h"
#include "app/webview_runtime/webview_runtime.h"
#include "desktop/plugins/dialog.h"

namespace quillmere::app::main_window {

// Fills the slots served here: the runtime check and its prompt, the main window's managed state,
// its opening and close rule, and the second-start handler.
void install_main_window_services(run::ShellServices& services);

// The prompt's desktop side: message boxes through `dialogs`, addresses through the desktop's
// default handler.
webview_runtime::PromptServices desktop_prompt_services(std::shared_ptr<desktop::plugins::DialogBackend> dialogs);

}  // namespace quillmere::app::main_window
