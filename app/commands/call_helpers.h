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
#include "platform/host/file_manager_opener.h"
#include "platform/host/file_system.h"

namespace quillmere::app::commands {

// The launcher the program handed a command group, or, where it handed none (a test of another
// part), one over the host that the group's commands keep for themselves.
[[nodiscard]] inline std::shared_ptr<platform::host::ProcessLauncher> launcher_or_host(
    platform::host::ProcessLauncher* given) {
  if (given != nullptr) return {std::shared_ptr<void>(), given};
  return platform::host::make_host_process_launcher();
}

template <class T>
[[nodiscard]] dispatch::Outcome<dispatch::Written<T>> written_lossily(const T& value) {
  auto text = base::json::encode_command_result(value);
  if (!text)
    return dispatch::Written<T>{base::json::write_value_text(base::json::command_result_failure_text(text.error()))};
  if (!base::text::is_valid_utf8(*text)) return dispatch::Written<T>{base::text::lossy_utf8(*text)};
  return dispatch::Written<T>{std::move(*text)};
}

// The refusal of an open or reveal request. An item that is gone is told as
// such, not as a failure of the opener: the page says it no longer exists,
// and trying again does not help.
[[nodiscard]] inline dispatch::CommandError opener_refusal(std::string_view operation, const std::string& path,
                                                           std::string_view failure) {
  dispatch::CommandError error = command_error_from_failure(operation, failure);
  if (!platform::host::entry_exists(path)) {
    error.details.emplace("reason", "itemNotFound");
    error.retryable = false;
  }
  return error;
}

}  // namespace quillmere::app::commands
