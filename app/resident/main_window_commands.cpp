#include "app/resident/main_window_commands.h"

#include "app/resident/main_window.h"

namespace quillmere::app::resident {

void register_main_window_commands(dispatch::CommandRegistry& registry) {
  registry.add(kResidentOpenMain, [](dispatch::CommandCall& call, OpenMainArguments args) -> dispatch::Outcome<void> {
    auto opened = open_main_window(call.app(), args.destination, "panel");
    if (!opened) return dispatch::refused(dispatch::command_error_from_failure(call.name(), opened.error()));
    return {};
  });
  registry.add(kResidentMainReady,
               [](dispatch::CommandCall& call, dispatch::NoArguments) -> dispatch::Outcome<std::optional<Destination>> {
                 auto ready = mark_main_window_ready(call.app());
                 if (!ready) return dispatch::refused(dispatch::command_error_from_failure(call.name(), ready.error()));
                 return *ready;
               });
}

}  // namespace quillmere::app::resident
