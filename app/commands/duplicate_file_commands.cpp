#include "app/commands/duplicate_file_commands.h"

#include <filesystem>
#include <utility>

#include "app/commands/call_helpers.h"
#include "app/commands/command_error.h"
#include "app/events/desktop_events.h"
#include "core/filesystem/file_manager/file_manager_commands.h"
#include "core/shared/paths/entry_key.h"

namespace quillmere::app::commands {

namespace duplicates = core::storage::duplicates;

void register_duplicate_file_commands(dispatch::CommandRegistry& registry, DuplicateFileCommandServices services) {
  registry.add(kFindDuplicateFiles,
               [context = services.scan](dispatch::CommandCall& call, FindDuplicateFilesArguments args)
                   -> dispatch::Outcome<dispatch::Written<duplicates::DuplicateFileScanResult>> {
                 auto scan_context = context;
                 scan_context.emit_progress = events::ScanProgressEmitter(call.app(), events::kDuplicateFilesProgress);
                 scan_context.emit_groups = [app = call.app()](const duplicates::DuplicateFileGroupsEvent& event) {
                   events::emit_desktop_event(app, events::kDuplicateFilesGroups, event);
                 };
                 auto outcome = duplicates::scan_duplicate_files(
                     {std::move(args.locations), std::move(args.excluded_paths), args.minimum_bytes}, scan_context);
                 if (!outcome) return dispatch::refused(std::move(outcome.error()));
                 // Only a finished scan replaces the current result.
                 return written_lossily(duplicates::create_duplicate_result_session(std::move(outcome->result)));
               });

  registry.add(
      kGetDuplicateFileGroups,
      [](dispatch::CommandCall& call,
         DuplicateGroupPageArguments args) -> dispatch::Outcome<dispatch::Written<duplicates::DuplicateFileGroupPage>> {
        auto page = duplicates::get_duplicate_file_group_page(args.scan_id, args.offset, args.limit);
        if (!page) return dispatch::refused(command_error_from_failure(call.name(), page.error()));
        return written_lossily(*page);
      });

  registry.add(kDeleteDuplicateFilesPermanently,
               [context = services.deletion](dispatch::CommandCall&, DeleteDuplicateFilesArguments args)
                   -> dispatch::Outcome<dispatch::Written<FilesDeleteAnswer>> {
                 auto result = duplicates::delete_duplicate_files(args.scan_id, std::move(args.candidates), context);
                 if (!result) return dispatch::refused(std::move(result.error()));
                 // The paths are the texts the page listed.
                 FilesDeleteAnswer answer;
                 answer.removed_paths = result->removed_paths;
                 answer.failed = result->failed;
                 answer.released_bytes = result->released_bytes;
                 for (const auto& path : result->removed_paths) {
                   answer.removed_keys.push_back(core::shared::paths::encode_entry_key(path));
                 }
                 return written_lossily(answer);
               });

  // Only an item the result lists is opened, under the session's own copy of its path.
  platform::linux::file_manager::ProcessLauncher* launcher =
      services.launcher != nullptr ? services.launcher : &platform::linux::file_manager::host_process_launcher();
  registry.add(kOpenDuplicateFileEntry,
               [launcher](dispatch::CommandCall& call, DuplicateFileEntryArguments args) -> dispatch::Outcome<void> {
                 namespace file_manager = core::filesystem::file_manager;
                 auto resolved = duplicates::resolve_open_duplicate_file_entry(args.scan_id, args.selected_path);
                 if (!resolved) return dispatch::refused(command_error_from_failure(call.name(), resolved.error()));
                 file_manager::FileManagerOpener opener(*launcher);
                 auto opened = file_manager::open_storage_entry(
                     std::filesystem::path(*resolved), file_manager::kDuplicateFilesDomain, args.scan_id, opener);
                 if (!opened) return dispatch::refused(command_error_from_failure(call.name(), opened.error()));
                 return {};
               });
}

}  // namespace quillmere::app::commands
