#include "app/commands/call_helpers.h"

#include <nlohmann/json.hpp>

namespace quillmere::app::commands {

std::optional<core::shared::paths::EntrySelection> take_entry_selection(dispatch::CommandCall& call,
                                                                        std::string_view path_key) {
  auto path = take_argument<std::string>(call, path_key);
  if (!path) return std::nullopt;
  auto key = take_argument<std::optional<std::string>>(call, "entryKey");
  if (!key) return std::nullopt;
  return core::shared::paths::EntrySelection(*path, std::move(*key));
}

bool resolve_written(dispatch::CommandCall& call, const nlohmann::ordered_json& value) {
  return call.resolve_text(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace quillmere::app::commands
