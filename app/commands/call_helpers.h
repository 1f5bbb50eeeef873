#pragma once

// Answers whose texts come from the disk: a path is only bytes on this system,
// so text that is not valid UTF-8 is replaced rather than failing the whole answer.

#include <string>

#include "app/commands/command_error.h"
#include "app/dispatch/command_declaration.h"
#include "base/json/codec.h"
#include "base/text/utf8_text.h"

namespace quillmere::app::commands {

template <class T>
[[nodiscard]] dispatch::Outcome<dispatch::Written<T>> written_lossily(const T& value) {
  auto text = base::json::encode_command_result(value);
  if (!text)
    return dispatch::Written<T>{base::json::write_value_text(base::json::command_result_failure_text(text.error()))};
  if (!base::text::is_valid_utf8(*text)) return dispatch::Written<T>{base::text::lossy_utf8(*text)};
  return dispatch::Written<T>{std::move(*text)};
}

}  // namespace quillmere::app::commands
