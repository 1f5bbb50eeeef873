#include "app/commands/large_file_commands.h"

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "app/commands/call_helpers.h"
#include "app/events/desktop_events.h"
#include "base/json/command_args.h"
#include "base/text/utf8_text.h"
#include "core/filesystem/display_path.h"
#include "core/filesystem/file_manager/file_manager_commands.h"
#include "core/shared/paths/entry_key.h"
#include "core/storage/analysis/service.h"
#include "platform/host/entry_owner.h"
#include "platform/host/file_system.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/system_folders.h"

namespace quillmere::app::commands {

namespace large_files = core::storage::large_files;

LargeFileDefaultLocations large_file_default_locations(std::string_view home, std::uint32_t user_id,
                                                       const std::function<std::string()>& system_disk) {
  // The page sends the location back as text: a home it could not name is left to the system disk.
  const bool home_named =
      home.starts_with('/') && home.find('\0') == std::string_view::npos && base::text::is_valid_utf8(home);
  if (user_id != 0 && home_named) {
    const auto status = platform::host::status(std::filesystem::path(home));
    if (status && status->is_directory()) return {{std::string(home)}};
  }
  auto disk = system_disk();
  if (disk.empty()) return {};
  return {{std::move(disk)}};
}

namespace {

// The presented machine's user's profile folder, as the machine names it, where it exists; its
// system drive otherwise.
LargeFileDefaultLocations presented_machine_default_locations(const platform::windows::api::WindowsApi& machine) {
  auto profile = platform::windows::known_folder_path(machine, platform::windows::api::KnownFolder::Profile, "Profile");
  if (profile && machine.paths != nullptr && machine.paths->to_host_existing(*profile)) return {{std::move(*profile)}};
  return {{platform::windows::system_drive_root(machine)}};
}

}  // namespace

void register_large_file_commands(dispatch::CommandRegistry& registry, const core::operations::AreaServices& area,
                                  platform::host::ProcessLauncher& launcher, LargeFileCommandServices services) {
  const auto sessions =
      services.sessions != nullptr ? services.sessions : std::make_shared<large_files::LargeFileSessions>();
  registry.add(kFindLargeFiles,
               [context = services.scan, sessions, machine = services.machine_folders,
                excluded = services.excluded_folders, &area](
                   dispatch::CommandCall& call,
                   FindLargeFilesArguments args) -> dispatch::Outcome<dispatch::Written<large_files::LargeFileScanResult>> {
                 for (auto& root : args.roots) root = machine_folder_or_text(machine, std::move(root));
                 for (auto& path : args.excluded_paths) path = machine_folder_or_text(excluded, std::move(path));
                 auto scan_context = context;
                 scan_context.emit_progress = events::ScanProgressEmitter(call.app(), events::kLargeFilesProgress);
                 auto output = large_files::run_large_file_scan(args.roots, args.minimum_bytes, args.scan_mode,
                                                                args.excluded_paths, area.coordinator(), area.time(),
                                                                scan_context);
                 if (!output) return dispatch::refused(std::move(output.error()));
                 // Only a finished scan becomes a kept result; a refused or cancelled one leaves them as they were.
                 auto result = large_files::build_large_file_result(
                     std::move(output->display_roots), output->scanned_at_ms, output->mode,
                     output->requested_minimum_bytes, output->skipped_count, std::move(output->candidates));
                 result.skipped_entries = std::move(output->skipped_entries);
                 auto registered = large_files::create_large_file_result_session(*sessions, std::move(result));
                 return written_lossily(registered);
               });

  registry.add(kGetLargeFileSkippedEntries,
               [sessions](dispatch::CommandCall&, AnalysisSkippedEntriesArguments args)
                   -> dispatch::Outcome<dispatch::Written<AnalysisSkippedEntriesAnswer>> {
                 auto answer = sessions->with(args.scan_id, [](const large_files::LargeFileScanResult& result) {
                   return skipped_entries_answer(result.scan_id, result.skipped_count, result.skipped_entries);
                 });
                 if (!answer) {
                   return dispatch::refused(core::shared::error::make_core_error(
                       core::shared::error::CoreErrorCode::OperationFailed,
                       std::string(large_files::kLargeFileSessionExpiredText)));
                 }
                 return written_lossily(*answer);
               });

  registry.add(kFilterLargeFiles,
               [sessions, &area](dispatch::CommandCall&, FilterLargeFilesArguments args)
                   -> dispatch::Outcome<dispatch::Written<large_files::LargeFileScanResult>> {
                 auto filtered =
                     large_files::filter_large_file_results(*sessions, args.scan_id, args.minimum_bytes, area.time());
                 if (!filtered) return dispatch::refused(std::move(filtered.error()));
                 return written_lossily(*filtered);
               });

  registry.add(kDeleteFilesPermanently,
               [context = services.deletion, sessions, &area](dispatch::CommandCall& call, SelectedFilesArguments args)
                   -> dispatch::Outcome<dispatch::Written<core::history::PermanentDeleteResult>> {
                 if (args.entry_keys && args.entry_keys->size() != args.selected_paths.size()) {
                   return dispatch::refused_text(base::json::invalid_args_text(
                       call.name(), "entryKeys", "one key for each of the `selectedPaths`, in their order"));
                 }
                 std::vector<core::shared::paths::EntrySelection> selections;
                 selections.reserve(args.selected_paths.size());
                 for (std::size_t i = 0; i < args.selected_paths.size(); ++i) {
                   selections.emplace_back(args.selected_paths[i], args.entry_keys
                                                                       ? std::optional(std::move((*args.entry_keys)[i]))
                                                                       : std::nullopt);
                 }
                 auto result = large_files::delete_large_files(*sessions, args.scan_id, selections, context, area);
                 if (!result) return dispatch::refused(std::move(result.error()));
                 return written_lossily(*result);
               });

  registry.add(
      kGetLargeFileDefaultLocations,
      [home = services.home, user = services.scan.user, machine = services.presented_machine](
          dispatch::CommandCall&, NoArguments) -> dispatch::Outcome<dispatch::Written<LargeFileDefaultLocations>> {
        if (machine != nullptr) return written_lossily(presented_machine_default_locations(*machine));
        const std::uint32_t user_id = user ? user->uid : platform::host::current_user_id();
        return written_lossily(large_file_default_locations(home, user_id, [] {
          auto disk = core::storage::analysis::get_system_disk();
          return disk ? std::move(disk->mount_point) : std::string();
        }));
      });

  // Only a file the session lists is opened (by its key where the page sent
  // one), under the session's own copy of its path, never the text the page sent.
  registry.add(kOpenLargeFileEntry,
               [launcher = &launcher, sessions](dispatch::CommandCall& call,
                                    LargeFileEntryArguments args) -> dispatch::Outcome<void> {
                 namespace file_manager = core::filesystem::file_manager;
                 auto resolved = large_files::resolve_open_large_file_entry(
                     *sessions, args.scan_id, {args.selected_path, std::move(args.entry_key)});
                 if (!resolved) return dispatch::refused(std::move(resolved.error()));
                 file_manager::FileManagerOpener opener(*launcher);
                 auto opened = file_manager::open_storage_entry(std::filesystem::path(*resolved),
                                                                file_manager::kLargeFilesDomain, args.scan_id, opener);
                 if (!opened)
                   return dispatch::refused(opener_refusal(call.name(), *resolved, opened.error().diagnostic, opener));
                 return {};
               });
}

}  // namespace quillmere::app::commands
