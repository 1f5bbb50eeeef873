#pragma once

// Answers whose texts come from the disk: a path is only bytes on this system,
// so text that is not valid UTF-8 is replaced rather than failing the whole answer.

#include <memory>
#include <string>
#include <string_view>

#include "app/commands/command_error.h"
#include "app/dispatch/command_declaration.h"
#include "base/json/codec.h"
#include "base/text/utf8_text.h"
#include "core/filesystem/file_manager/file_manager_commands.h"
#include "platform/host/file_manager_opener.h"
#include "platform/host/file_system.h"

namespace quillmere::app::commands {

template <class T>
[[nodiscard]] dispatch::Outcome<dispatch::Written<T>> written_lossily(const T& value) {
  auto text = base::json::encode_command_result(value);
  if (!text)
    return dispatch::Written<T>{base::json::write_value_text(base::json::command_result_failure_text(text.error()))};
  if (!base::text::is_valid_utf8(*text)) return dispatch::Written<T>{base::text::lossy_utf8(*text)};
  return dispatch::Written<T>{std::move(*text)};
}

// The refusal of an open or reveal request, with the reason the page tells the user: the item
// is gone, this process may not read it, or the desktop has no program to open it. Only a failure
// of the opener itself is worth trying again.
[[nodiscard]] inline dispatch::CommandError opener_refusal(std::string_view operation, const std::string& path,
                                                           std::string_view failure,
                                                           const platform::host::FileManagerOpener& opener) {
  namespace file_manager = core::filesystem::file_manager;
  dispatch::CommandError error = command_error_from_failure(operation, failure);
  const auto reason = file_manager::open_failure_reason(path, opener);
  error.details.emplace("reason", std::string(file_manager::open_failure_reason_name(reason)));
  error.retryable = reason == file_manager::OpenFailureReason::openerFailed;
  return error;
}

}  // namespace quillmere::app::commands
