#include "app/commands/call_helpers.h"
#include "app/commands/storage_commands.h"

namespace quillmere::app::commands {

namespace analysis = core::storage::analysis;
using core::shared::error::CoreErrorCode;

void register_folder_selection_commands(dispatch::CommandRegistry& registry, const platform::host::Clock& clock) {
  registry.add(
      kFilterDirectoryPaths,
      [clock](dispatch::CommandCall& call,
         FilterDirectoryPathsArguments args) -> dispatch::Outcome<dispatch::Written<analysis::DirectoryFilterResult>> {
        // The service refuses an oversized request (and logs why) before touching
        // the disk. That refusal is the request's fault, not a failed operation, so
        // it is answered as such without a failure line of its own.
        auto result = analysis::filter_directory_paths(args.paths, clock);
        if (!result) {
          if (result.error().code == CoreErrorCode::InvalidInput) {
            return dispatch::refused(CommandError{CommandErrorCode::InvalidInput, {{"operation", call.name()}}, false});
          }
          return dispatch::refused(std::move(result.error()));
        }
        return written_lossily(*result);
      });
}

}  // namespace quillmere::app::commands
