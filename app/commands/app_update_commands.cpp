#include "app/commands/app_update_commands.h"

namespace quillmere::app::commands {

void register_app_update_commands(dispatch::CommandRegistry& registry, std::shared_ptr<AppUpdateState> state) {
  if (!state) state = std::make_shared<AppUpdateState>();
  registry.add(kGetAppUpdateNotice, [state](dispatch::CommandCall&, dispatch::NoArguments) { return state->notice(); });
}

}  // namespace quillmere::app::commands
