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
    auto selected_path = take_argument<std::string>(call, "selectedPath");
    if (!selected_path) return;
    auto resolved = file_manager::resolve_open_analysis_entry(*scan_id, *selected_path, sessions);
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

  registry.add("reveal_in_file_manager", [launcher](dispatch::CommandCall& call) {
    auto path = take_argument<std::string>(call, "path");
    if (!path) return;
    file_manager::FileManagerOpener opener(*launcher);
    auto revealed = file_manager::reveal_in_file_manager_blocking(*path, opener);
    if (!revealed) {
      call.reject(command_error_from_failure(call.name(), revealed.error()));
      return;
    }
    call.resolve_null();
  });
}

}  // namespace quillmere::app::commands
