#include "app/commands/duplicate_file_commands.h"

#include <filesystem>
#include <utility>

#include "app/commands/call_helpers.h"
#include "app/commands/command_error.h"
#include "app/events/desktop_events.h"
#include "base/json/command_args.h"
#include "core/filesystem/display_path.h"
#include "core/filesystem/file_manager/file_manager_commands.h"
#include "core/shared/paths/entry_key.h"

namespace quillmere::app::commands {

namespace duplicates = core::storage::duplicates;

namespace {

DuplicateFileEntryAnswer duplicate_entry_answer(const duplicates::DuplicateFileEntry& e) {
  const std::string& native = e.native_path;
  const auto slash = native.rfind('/');
  const std::string_view name =
      slash == std::string::npos ? std::string_view(native) : std::string_view(native).substr(slash + 1);
  const std::string_view parent = slash == std::string::npos ? std::string_view()
                                  : slash == 0               ? std::string_view("/")
                                                             : std::string_view(native).substr(0, slash);
  return {core::filesystem::display_path_text(name),
          core::filesystem::display_path_text(native),
          core::filesystem::display_path_text(parent),
          e.bytes,
          e.allocated_bytes,
          e.modified_at_ms,
          e.delete_policy,
          core::shared::paths::encode_entry_key(native)};
}

DuplicateFileScanAnswer duplicate_scan_answer(const duplicates::DuplicateFileScanResult& r) {
  return {r.scan_id,
          r.roots,
          r.protected_roots,
          r.scanned_at_ms,
          r.scanned_file_count,
          r.skipped_count,
          r.duplicate_file_count,
          r.total_duplicate_bytes,
          r.reclaimable_bytes,
          r.total_group_count,
          r.returned_group_count,
          r.truncated,
          duplicate_group_answers(r.groups)};
}

}  // namespace

std::vector<DuplicateFileGroupAnswer> duplicate_group_answers(
    const std::vector<duplicates::DuplicateFileGroup>& groups) {
  std::vector<DuplicateFileGroupAnswer> answers;
  answers.reserve(groups.size());
  for (const auto& g : groups) {
    DuplicateFileGroupAnswer answer{g.id, g.hash, g.kind, g.bytes_per_file, g.file_count_per_entry, g.reclaimable_bytes,
                                    {}};
    answer.entries.reserve(g.entries.size());
    for (const auto& e : g.entries) answer.entries.push_back(duplicate_entry_answer(e));
    answers.push_back(std::move(answer));
  }
  return answers;
}

void register_duplicate_file_commands(dispatch::CommandRegistry& registry, DuplicateFileCommandServices services) {
  const auto sessions =
      services.sessions != nullptr ? services.sessions : std::make_shared<duplicates::DuplicateSessions>();
  registry.add(
      kFindDuplicateFiles,
      [context = services.scan, sessions](dispatch::CommandCall& call, FindDuplicateFilesArguments args)
          -> dispatch::Outcome<dispatch::Written<DuplicateFileScanAnswer>> {
        auto scan_context = context;
        scan_context.emit_progress = events::ScanProgressEmitter(call.app(), events::kDuplicateFilesProgress);
        scan_context.emit_groups = [app = call.app()](const duplicates::DuplicateFileGroupsEvent& event) {
          events::emit_desktop_event(
              app, events::kDuplicateFilesGroups,
              DuplicateFileGroupsAnswer{event.operation_id, event.sequence, duplicate_group_answers(event.groups),
                                        event.found_group_count, event.found_file_count, event.found_total_bytes,
                                        event.found_reclaimable_bytes, event.elapsed_ms});
        };
        auto outcome = duplicates::scan_duplicate_files(
            {std::move(args.locations), std::move(args.excluded_paths), args.minimum_bytes}, scan_context);
        if (!outcome) return dispatch::refused(std::move(outcome.error()));
        // Only a finished scan replaces the current result.
        return written_lossily(
            duplicate_scan_answer(duplicates::create_duplicate_result_session(*sessions, std::move(outcome->result))));
      });

  registry.add(
      kGetDuplicateFileGroups,
      [sessions](dispatch::CommandCall& call, DuplicateGroupPageArguments args)
          -> dispatch::Outcome<dispatch::Written<DuplicateFileGroupPageAnswer>> {
        auto page = duplicates::get_duplicate_file_group_page(*sessions, args.scan_id, args.offset, args.limit);
        if (!page) return dispatch::refused(command_error_from_failure(call.name(), page.error().diagnostic));
        return written_lossily(DuplicateFileGroupPageAnswer{page->scan_id, page->offset, page->next_offset,
                                                            page->total_count, duplicate_group_answers(page->groups)});
      });

  registry.add(kGetDuplicateFileSkippedEntries,
               [sessions](dispatch::CommandCall& call, AnalysisSkippedEntriesArguments args)
                   -> dispatch::Outcome<dispatch::Written<AnalysisSkippedEntriesAnswer>> {
                 auto answer = sessions->with(args.scan_id, [](const duplicates::DuplicateScanResult& result) {
                   return skipped_entries_answer(result.scan_id, result.skipped_count, result.skipped_entries);
                 });
                 if (!answer) {
                   return dispatch::refused(
                       command_error_from_failure(call.name(), std::string_view(duplicates::kSessionExpiredText)));
                 }
                 return written_lossily(*answer);
               });

  registry.add(kDeleteDuplicateFilesPermanently,
               [context = services.deletion, sessions](dispatch::CommandCall& call, DeleteDuplicateFilesArguments args)
                   -> dispatch::Outcome<dispatch::Written<core::history::PermanentDeleteResult>> {
                 if (args.entry_keys && args.entry_keys->size() != args.candidates.size()) {
                   return dispatch::refused_text(base::json::invalid_args_text(
                       call.name(), "entryKeys", "one key for each of the `candidates`, in their order"));
                 }
                 auto result = duplicates::delete_duplicate_files(*sessions, args.scan_id, std::move(args.candidates),
                                                                  context, args.entry_keys);
                 if (!result) return dispatch::refused(std::move(result.error()));
                 // Shown texts of what the page listed, and beside them the removed items' keys.
                 return written_lossily(*result);
               });

  // Only an item the result lists is opened, under the session's own copy of its path.
  const auto launcher = launcher_or_host(services.launcher);
  registry.add(kOpenDuplicateFileEntry,
               [launcher, sessions](dispatch::CommandCall& call,
                                    DuplicateFileEntryArguments args) -> dispatch::Outcome<void> {
                 namespace file_manager = core::filesystem::file_manager;
                 auto resolved = duplicates::resolve_open_duplicate_file_entry(
                     *sessions, args.scan_id, {args.selected_path, std::move(args.entry_key)});
                 if (!resolved)
                   return dispatch::refused(command_error_from_failure(call.name(), resolved.error().diagnostic));
                 file_manager::FileManagerOpener opener(*launcher);
                 auto opened = file_manager::open_storage_entry(
                     std::filesystem::path(*resolved), file_manager::kDuplicateFilesDomain, args.scan_id, opener);
                 if (!opened)
                   return dispatch::refused(opener_refusal(call.name(), *resolved, opened.error().diagnostic, opener));
                 return {};
               });
}

}  // namespace quillmere::app::commands
