#pragma once

// The main window reopens with the size, position and maximized state it last had, corrected
// to its configured minimum; and a second start of the program brings it up in the running one.

#include <string>
#include <vector>

#include "desktop/app/app.h"

namespace quillmere::app::main_window {

// Restores the main window's saved state (through the managed WindowStateStore) and, when the
// result is smaller than the configured minimum, sets the minimum size and centres the window.
// Runs on the main thread right after the window was created; every outcome is logged.
void restore_main_window_state(const desktop::app::AppHandle& app);

// The single-instance callback: ignores the start while the runtime update prompt is up
// (`update_required`) or when any argument after the program path is "--background";
// otherwise brings the main window up from a detached task (source "manual_relaunch").
// The working folder is not used.
void handle_second_instance(const desktop::app::AppHandle& app, bool update_required,
                            const std::vector<std::string>& arguments, const std::string& working_folder);

}  // namespace quillmere::app::main_window
