#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "app/commands/call_helpers.h"
#include "app/commands/storage_commands.h"
#include "app/events/desktop_events.h"

namespace quillmere::app::commands {

namespace analysis = core::storage::analysis;

void register_analysis_commands(dispatch::CommandRegistry& registry, const StorageCommandServices& services) {
  registry.add("analyze_path", [context = services.analysis](dispatch::CommandCall& call) {
    auto path = take_argument<std::optional<std::string>>(call, "path");
    if (!path) return;
    auto refresh = take_argument<bool>(call, "refresh");
    if (!refresh) return;
    auto excluded_paths = take_argument<std::vector<std::string>>(call, "excludedPaths");
    if (!excluded_paths) return;

    auto scan_context = context;
    scan_context.emit_progress = events::ScanProgressEmitter(call.app(), events::kAnalysisProgress);
    auto result = analysis::analyze_path(*path, *refresh, *excluded_paths, scan_context);
    if (!result) {
      call.reject_core(std::move(result.error()));
      return;
    }
    resolve_written(call, analysis::serialize_storage_analysis_result(*result));
  });
}

void register_storage_commands(dispatch::CommandRegistry& registry, const StorageCommandServices& services) {
  register_analysis_commands(registry, services);
  register_disk_commands(registry);
  register_folder_selection_commands(registry);
  register_permanent_delete_commands(registry, services);
  register_file_manager_commands(registry, services);
}

}  // namespace quillmere::app::commands
