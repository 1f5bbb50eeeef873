#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "app/commands/call_helpers.h"
#include "app/commands/storage_commands.h"

namespace quillmere::app::commands {

namespace analysis = core::storage::analysis;
using core::shared::error::CoreErrorCode;

void register_folder_selection_commands(dispatch::CommandRegistry& registry) {
  registry.add("filter_directory_paths", [](dispatch::CommandCall& call) {
    auto paths = take_argument<std::vector<std::string>>(call, "paths");
    if (!paths) return;
    // The service refuses an oversized request (and logs why) before touching
    // the disk. That refusal is the request's fault, not a failed operation, so
    // it is answered as such without a failure line of its own.
    auto result = analysis::filter_directory_paths(*paths);
    if (!result) {
      if (result.error().code == CoreErrorCode::InvalidInput) {
        call.reject(CommandError{CommandErrorCode::InvalidInput, {{"operation", call.name()}}, false});
      } else {
        call.reject_core(std::move(result.error()));
      }
      return;
    }
    resolve_written(call, analysis::serialize_directory_filter_result(*result));
  });
}

}  // namespace quillmere::app::commands
