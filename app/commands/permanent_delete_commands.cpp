#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "app/commands/call_helpers.h"
#include "app/commands/storage_commands.h"

namespace quillmere::app::commands {

namespace analysis = core::storage::analysis;
namespace permanent_delete = core::filesystem::permanent_delete;

void register_permanent_delete_commands(dispatch::CommandRegistry& registry, const StorageCommandServices& services) {
  registry.add("delete_analysis_entry_permanently", [context = services.deletion](dispatch::CommandCall& call) {
    auto scan_id = take_argument<std::uint64_t>(call, "scanId");
    if (!scan_id) return;
    auto selection = take_entry_selection(call, "selectedPath");
    if (!selection) return;
    auto result = permanent_delete::delete_analysis_entry_permanently(*scan_id, *selection, context);
    if (!result) {
      call.reject_core(std::move(result.error()));
      return;
    }
    resolve_written(call, analysis::serialize_analysis_entry_delete_result(*result));
  });
}

}  // namespace quillmere::app::commands
