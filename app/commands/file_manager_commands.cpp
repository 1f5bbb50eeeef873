#include <cstdint>
#include <filesystem>
#include <string>

#include "app/commands/call_helpers.h"
#include "app/commands/storage_commands.h"
#include "core/filesystem/file_manager/file_manager_commands.h"

namespace quillmere::app::commands {

namespace file_manager = core::filesystem::file_manager;
using platform::linux::file_manager::ProcessLauncher;

namespace {

ProcessLauncher& launcher_of(const StorageCommandServices& services) {
  return services.launcher != nullptr ? *services.launcher : platform::linux::file_manager::host_process_launcher();
}

}  // namespace

void register_file_manager_commands(dispatch::CommandRegistry& registry, const StorageCommandServices& services) {
  ProcessLauncher* launcher = &launcher_of(services);
  auto* sessions = services.deletion.sessions;

  // Only an entry of the current analysis is opened, and under the session's
  // own copy of its path, never the text the page sent.
  registry.add("open_analysis_entry", [launcher, sessions](dispatch::CommandCall& call) {
    auto scan_id = take_argument<std::uint64_t>(call, "scanId");
    if (!scan_id) return;
    auto selection = take_entry_selection(call, "selectedPath");
    if (!selection) return;
    auto resolved = file_manager::resolve_open_analysis_entry(*scan_id, *selection, sessions);
    if (!resolved) {
      call.reject_core(std::move(resolved.error()));
      return;
    }
    file_manager::FileManagerOpener opener(*launcher);
    auto opened = file_manager::open_storage_entry(*resolved, file_manager::kAnalysisDomain, *scan_id, opener);
    if (!opened) {
      call.reject(command_error_from_failure(call.name(), opened.error()));
      return;
    }
    call.resolve_null();
  });

  // Given an entry of an analysis (its scan id, and its key from a page that
  // has one), the entry is revealed under the session's own path; otherwise
  // the path is handed on as received.
  registry.add("reveal_in_file_manager", [launcher, sessions](dispatch::CommandCall& call) {
    auto selection = take_entry_selection(call, "path");
    if (!selection) return;
    auto scan_id = take_argument<std::optional<std::uint64_t>>(call, "scanId");
    if (!scan_id) return;
    std::string path = selection->display_path;
    if (*scan_id) {
      auto resolved = file_manager::resolve_open_analysis_entry(**scan_id, *selection, sessions);
      if (!resolved) {
        call.reject_core(std::move(resolved.error()));
        return;
      }
      path = std::move(*resolved);
    } else if (selection->key) {
      call.reject_text(base::json::invalid_args_text(call.name(), "entryKey",
                                                     "an entry key names an entry of the analysis `scanId`"));
      return;
    }
    file_manager::FileManagerOpener opener(*launcher);
    auto revealed = file_manager::reveal_in_file_manager_blocking(path, opener);
    if (!revealed) {
      call.reject(command_error_from_failure(call.name(), revealed.error()));
      return;
    }
    call.resolve_null();
  });
}

}  // namespace quillmere::app::commands
