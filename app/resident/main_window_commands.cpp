#include "app/resident/main_window_commands.h"

#include "app/resident/main_window.h"

namespace quillmere::app::resident {

void register_main_window_commands(dispatch::CommandRegistry& registry) {
  registry.add("resident_open_main", [](dispatch::CommandCall& call) {
    auto destination = call.argument<Destination>("destination");
    if (!destination) return (void)call.reject_text(destination.error());
    auto opened = open_main_window(call.app(), *destination, "panel");
    if (!opened) return (void)call.reject(dispatch::command_error_from_failure(call.name(), opened.error()));
    call.resolve_null();
  });
  registry.add("resident_main_ready", [](dispatch::CommandCall& call) {
    auto ready = mark_main_window_ready(call.app());
    if (!ready) return (void)call.reject(dispatch::command_error_from_failure(call.name(), ready.error()));
    if (!*ready) return (void)call.resolve_null();
    call.resolve(**ready);
  });
}

}  // namespace quillmere::app::resident
