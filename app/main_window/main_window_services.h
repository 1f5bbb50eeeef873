#pragma once

// The web-view runtime prompt, shown in place of the main window when the runtime is too old.

#include <memory>

#include "app/webview_runtime/webview_runtime.h"
#include "desktop/plugins/dialog.h"

namespace quillmere::app::main_window {

// The prompt's desktop side: message boxes through `dialogs`, addresses through the desktop's
// default handler.
webview_runtime::PromptServices desktop_prompt_services(desktop::host::AppHandle app,
                                                        std::shared_ptr<desktop::plugins::DialogBackend> dialogs);

}  // namespace quillmere::app::main_window
