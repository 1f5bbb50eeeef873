#include <cstdint>
#include <filesystem>
#include <string>

#include "app/commands/call_helpers.h"
#include "app/commands/storage_commands.h"
#include "core/filesystem/file_manager/file_manager_commands.h"
#include "core/shared/paths/entry_key.h"
#include "core/storage/analysis/session.h"
#include "core/storage/duplicates/duplicate_session.h"
#include "core/storage/large_files/large_file_session.h"

namespace quillmere::app::commands {

namespace file_manager = core::filesystem::file_manager;

void register_file_manager_commands(dispatch::CommandRegistry& registry, platform::host::ProcessLauncher& launcher,
                                    const StorageCommandServices& given) {
  // The sessions the analysis fills: entries are opened only as the analysis listed them.
  const auto kept = with_analysis_sessions(given).sessions;
  core::filesystem::permanent_delete::AnalysisEntrySessions* sessions =
      given.deletion.sessions != nullptr ? given.deletion.sessions : kept.get();
  const auto large_file_sessions = given.large_file_sessions != nullptr
                                       ? given.large_file_sessions
                                       : std::make_shared<core::storage::large_files::LargeFileSessions>();
  const auto duplicate_sessions = given.duplicate_sessions != nullptr
                                      ? given.duplicate_sessions
                                      : std::make_shared<core::storage::duplicates::DuplicateSessions>();

  // Only an entry of the current analysis is opened, and under the session's
  // own copy of its path, never the text the page sent.
  registry.add(
      kOpenAnalysisEntry,
      [launcher = &launcher, sessions, kept](dispatch::CommandCall& call, AnalysisEntryArguments args) -> dispatch::Outcome<void> {
        const core::shared::paths::EntrySelection selection(args.selected_path, std::move(args.entry_key));
        auto resolved = file_manager::resolve_open_analysis_entry(args.scan_id, selection, sessions);
        if (!resolved) return dispatch::refused(std::move(resolved.error()));
        file_manager::FileManagerOpener opener(*launcher);
        auto opened = file_manager::open_storage_entry(*resolved, file_manager::kAnalysisDomain, args.scan_id, opener);
        if (!opened)
          return dispatch::refused(opener_refusal(call.name(), *resolved, opened.error().diagnostic, opener));
        return {};
      });

  // Only an entry of a current result is revealed, under its session's own path: the page
  // names it by its key (or, from an older page, its shown text), never by a path of its choosing.
  registry.add(kRevealInFileManager,
               [launcher = &launcher, sessions, kept, large_file_sessions, duplicate_sessions](
                   dispatch::CommandCall& call, RevealArguments args) -> dispatch::Outcome<void> {
                 const core::shared::paths::EntrySelection selection(args.path, std::move(args.entry_key));
                 std::string path;
                 switch (args.source.value_or(RevealSource::analysis)) {
                   case RevealSource::analysis: {
                     auto resolved = file_manager::resolve_open_analysis_entry(args.scan_id, selection, sessions);
                     if (!resolved) return dispatch::refused(std::move(resolved.error()));
                     path = std::move(*resolved);
                     break;
                   }
                   case RevealSource::largeFiles: {
                     auto resolved = core::storage::large_files::resolve_open_large_file_entry(*large_file_sessions,
                                                                                               args.scan_id, selection);
                     if (!resolved) return dispatch::refused(std::move(resolved.error()));
                     path = std::move(*resolved);
                     break;
                   }
                   case RevealSource::duplicateFiles: {
                     auto resolved = core::storage::duplicates::resolve_open_duplicate_file_entry(
                         *duplicate_sessions, args.scan_id, selection);
                     if (!resolved) {
                       return dispatch::refused(command_error_from_failure(call.name(), resolved.error().diagnostic));
                     }
                     path = std::move(*resolved);
                     break;
                   }
                   case RevealSource::monitoring: {
                     const auto programs = call.app().state<MonitoredProgramFiles>();
                     const auto files = programs && (*programs)->list ? (*programs)->list() : std::vector<std::string>{};
                     const auto identity = [](const std::string& file) -> const std::string& { return file; };
                     const auto found = core::shared::paths::select_entry(files, selection, identity, identity);
                     if (!found) {
                       return dispatch::refused(
                           dispatch::command_error_from_failure_text(call.name(), "the application is no longer listed"));
                     }
                     path = files[*found];
                     break;
                   }
                 }
                 file_manager::FileManagerOpener opener(*launcher);
                 auto revealed = file_manager::reveal_in_file_manager_blocking(path, opener);
                 if (!revealed)
                   return dispatch::refused(opener_refusal(call.name(), path, revealed.error().diagnostic, opener));
                 return {};
               });
}

}  // namespace quillmere::app::commands
