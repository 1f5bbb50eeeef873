#include "app/commands/call_helpers.h"

#include <nlohmann/json.hpp>

namespace quillmere::app::commands {

bool resolve_written(dispatch::CommandCall& call, const nlohmann::ordered_json& value) {
  return call.resolve_text(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace quillmere::app::commands
