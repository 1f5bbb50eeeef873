#pragma once

// Small steps that every command body repeats: read one argument or refuse the
// call with the reader's text, and answer with a record already written as JSON.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string_view>
#include <utility>

#include "app/commands/command_error.h"
#include "app/dispatch/command_call.h"
#include "core/shared/paths/entry_key.h"

namespace quillmere::app::commands {

// The argument `key`, or nothing after the call was refused with the reader's text.
template <class T>
[[nodiscard]] std::optional<T> take_argument(dispatch::CommandCall& call, std::string_view key) {
  auto value = call.argument<T>(key);
  if (!value) {
    call.reject_text(value.error());
    return std::nullopt;
  }
  return std::move(*value);
}

// The entry of a result session the page names: the path text it was shown
// (argument `path_key`) and the entry key it was given ("entryKey", optional
// for pages that predate it). Nothing after the call was refused.
[[nodiscard]] std::optional<core::shared::paths::EntrySelection> take_entry_selection(dispatch::CommandCall& call,
                                                                                      std::string_view path_key);

// Answers with the written record. Text that is not valid UTF-8 (a path is
// only bytes on this system) is replaced rather than failing the whole answer.
bool resolve_written(dispatch::CommandCall& call, const nlohmann::ordered_json& value);

}  // namespace quillmere::app::commands
