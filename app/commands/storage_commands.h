#pragma once

// The commands of disk analysis and what the user does with its result:
// analysing a folder ("analyze_path"), listing the disks ("list_disks",
// "get_system_disk"), filtering picked folders ("filter_directory_paths"),
// deleting an analysed entry ("delete_analysis_entry_permanently"), and opening
// or revealing items in the file manager ("open_analysis_entry",
// "reveal_in_file_manager"). Each body reads its arguments, calls its service
// and answers once.

#include "app/commands/command_error.h"
#include "app/dispatch/dispatcher.h"
#include "core/filesystem/permanent_delete/analysis_entry_delete.h"
#include "core/storage/analysis/service.h"
#include "platform/linux/file_manager/file_manager_opener.h"

namespace quillmere::app::commands {

// What the bodies work with; the defaults are the process-wide services.
struct StorageCommandServices {
  // Its progress callback is replaced per call by the "analysis-progress" emitter.
  core::storage::analysis::AnalysisServiceContext analysis;
  core::filesystem::permanent_delete::AnalysisEntryDeleteContext deletion;
  // Starts the desktop's opener programs; the host's when null. Must outlive the registry.
  platform::linux::file_manager::ProcessLauncher* launcher = nullptr;
};

// "analyze_path": the folder by "path" (text the user typed) or by "pathKey"
// (the key a result gave it; a "path" sent beside it must be its display text).
void register_analysis_commands(dispatch::CommandRegistry& registry, const StorageCommandServices& services = {});
// "list_disks", "get_system_disk".
void register_disk_commands(dispatch::CommandRegistry& registry);
// "filter_directory_paths".
void register_folder_selection_commands(dispatch::CommandRegistry& registry);
// "delete_analysis_entry_permanently".
void register_permanent_delete_commands(dispatch::CommandRegistry& registry,
                                        const StorageCommandServices& services = {});
// "open_analysis_entry", "reveal_in_file_manager".
void register_file_manager_commands(dispatch::CommandRegistry& registry, const StorageCommandServices& services = {});

// All of the above.
void register_storage_commands(dispatch::CommandRegistry& registry, const StorageCommandServices& services = {});

}  // namespace quillmere::app::commands
