#include <nlohmann/json.hpp>

#include "app/commands/app_update_commands.h"

#include "base/json/codec.h"

namespace quillmere::app::commands {

void register_app_update_commands(dispatch::CommandRegistry& registry, std::shared_ptr<AppUpdateState> state) {
  if (!state) state = std::make_shared<AppUpdateState>();
  registry.add("get_app_update_notice", [state](dispatch::CommandCall& call) { call.resolve(state->notice()); });
}

}  // namespace quillmere::app::commands
