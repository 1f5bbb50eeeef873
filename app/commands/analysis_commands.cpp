#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/call_helpers.h"
#include "app/commands/storage_commands.h"
#include "app/events/desktop_events.h"
#include "core/filesystem/display_path.h"
#include "core/storage/analysis/session.h"

namespace quillmere::app::commands {

namespace analysis = core::storage::analysis;
using core::shared::error::CoreErrorCode;
using core::shared::error::make_core_error;

namespace {

// The root a page names by key (written from a result's native bytes) as those
// bytes. A path sent beside the key must be the text the page was shown for it:
// two texts that disagree leave it unclear which folder was meant.
std::expected<std::string, core::shared::error::CoreError> root_of_path_key(
    const std::string& key, const std::optional<std::string>& path, const analysis::AnalysisServiceContext& context) {
  auto native = core::shared::paths::decode_entry_key(key);
  // A blank text means "the system disk" as a path, never as a key: a key names its folder only.
  if (!native || analysis::analysis_root_or_system_drive(*native) != *native) {
    return std::unexpected(make_core_error(CoreErrorCode::InvalidInput, "the path key is not a path's key"));
  }
  if (path && *path != analysis::presented_path_text(context, *native)) {
    return std::unexpected(
        make_core_error(CoreErrorCode::InvalidInput, "the path and the path key name different folders"));
  }
  return std::move(*native);
}

// Typed text that names no place on its own ("Documents", "~user"): it would be taken from the
// program's working folder, which the user never chose. A drive left unresolved ("E:\") is a
// path with nothing there and says so; a blank text is the system disk.
bool typed_relative_path(std::string_view text) {
  const auto start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos || text[start] == '/') return false;
  const auto rest = text.substr(start);
  const bool drive =
      rest.size() >= 2 && rest[1] == ':' && ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z'));
  return !drive && analysis::analysis_root_or_system_drive(std::string(text)) == text;
}

// A refused analysis of a path the user gave says what is wrong with the path: that nothing is
// there, that it is a file, or that this process may not read it.
dispatch::CommandError analysis_refusal(std::string_view operation, const std::optional<std::string>& root,
                                        core::shared::error::CoreError error) {
  const bool cancelled_or_busy = error.code == CoreErrorCode::OperationCancelled || error.code == CoreErrorCode::OperationBusy;
  auto refusal = dispatch::command_error_from_operation_error(operation, std::move(error));
  if (!root || cancelled_or_busy || refusal.details.contains("reason")) return refusal;
  const std::string path = analysis::analysis_root_or_system_drive(root);
  const auto status = platform::host::status(path);
  std::string_view reason;
  if (!status) {
    reason = status.error().kind == platform::error::IoErrorKind::PermissionDenied ? "accessDenied" : "pathNotFound";
  } else if (!status->is_directory()) {
    reason = "notAFolder";
  } else if (!platform::host::open_directory(path, platform::host::FinalLink::follow)) {
    reason = "accessDenied";
  } else {
    return refusal;
  }
  refusal.details.emplace("reason", std::string(reason));
  refusal.retryable = false;
  return refusal;
}

}  // namespace

AnalysisSkippedEntriesAnswer skipped_entries_answer(std::uint64_t scan_id, std::uint64_t total_count,
                                                    const std::vector<core::filesystem::SkippedEntry>& skipped) {
  AnalysisSkippedEntriesAnswer answer{scan_id, total_count, {}};
  answer.entries.reserve(skipped.size());
  for (const auto& entry : skipped) {
    answer.entries.push_back({core::filesystem::display_path_text(entry.path),
                              core::shared::paths::encode_entry_key(entry.path),
                              std::string(core::filesystem::skip_reason_name(entry.reason))});
  }
  return answer;
}

StorageCommandServices with_analysis_sessions(StorageCommandServices services) {
  if (!services.sessions) services.sessions = std::make_shared<analysis::AnalysisResultSessionStore>();
  if (services.analysis.sessions == nullptr) services.analysis.sessions = services.sessions.get();
  if (services.deletion.sessions == nullptr) services.deletion.sessions = services.sessions.get();
  return services;
}

void register_analysis_commands(dispatch::CommandRegistry& registry, const core::operations::AreaServices& area,
                                const StorageCommandServices& given) {
  const auto services = with_analysis_sessions(given);
  registry.add(kAnalyzePath,
               [context = services.analysis, kept = services.sessions, machine = services.machine_folders,
                excluded = services.excluded_folders, &area](
                   dispatch::CommandCall& call,
                   AnalyzePathArguments args) -> dispatch::Outcome<dispatch::Written<analysis::StorageAnalysisResult>> {
                 std::optional<std::string> root = std::move(args.path);
                 // A key is the host folder's own bytes already; only typed text names a drive.
                 if (root && !args.path_key) root = machine_folder_or_text(machine, std::move(*root));
                 if (root && !args.path_key && typed_relative_path(*root)) {
                   dispatch::CommandError refused{
                       dispatch::CommandErrorCode::InvalidInput,
                       {{"operation", std::string(call.name())}, {"reason", "pathNotAbsolute"}},
                       false};
                   return dispatch::refused(std::move(refused));
                 }
                 if (args.path_key) {
                   auto native = root_of_path_key(*args.path_key, root, context);
                   if (!native) return dispatch::refused(std::move(native.error()));
                   root = std::move(*native);
                 }
                 for (auto& path : args.excluded_paths) path = machine_folder_or_text(excluded, std::move(path));
                 auto scan_context = context;
                 scan_context.emit_progress = events::ScanProgressEmitter(call.app(), events::kAnalysisProgress);
                 auto result = analysis::analyze_path(root, args.refresh, args.excluded_paths, area.coordinator(), area.time(), scan_context);
                 if (!result) return dispatch::refused(analysis_refusal(call.name(), root, std::move(result.error())));
                 return written_lossily(*result);
               });
  registry.add(kGetAnalysisSkippedEntries,
               [sessions = services.sessions, context = services.analysis](dispatch::CommandCall&,
                                                                           AnalysisSkippedEntriesArguments args)
                   -> dispatch::Outcome<dispatch::Written<AnalysisSkippedEntriesAnswer>> {
                 const auto result = sessions->find(args.scan_id);
                 if (!result) {
                   return dispatch::refused(
                       make_core_error(CoreErrorCode::OperationFailed, std::string(analysis::kAnalysisSessionExpired)));
                 }
                 auto answer = skipped_entries_answer(result->scan_id, result->skipped_count, result->skipped_entries);
                 // Named as the result's own entries are.
                 for (std::size_t i = 0; i < answer.entries.size(); ++i) {
                   answer.entries[i].path = analysis::presented_path_text(context, result->skipped_entries[i].path);
                 }
                 return written_lossily(answer);
               });
}

void register_storage_commands(dispatch::CommandRegistry& registry, const core::operations::AreaServices& area,
                               platform::host::ProcessLauncher& launcher, const StorageCommandServices& given) {
  // One store for the analysis, the deletion and the file manager, so each sees what the others did.
  const auto services = with_analysis_sessions(given);
  register_analysis_commands(registry, area, services);
  register_disk_commands(registry, services.presented_machine);
  register_folder_selection_commands(registry, area.time());
  register_permanent_delete_commands(registry, area, services);
  register_file_manager_commands(registry, launcher, services);
}

}  // namespace quillmere::app::commands
