#pragma once

// The one record with which a failed front-end command reports its failure: a
// class code, a retry hint and a few details. Diagnostics never travel in it;
// every builder writes them to the log instead, bounded.

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>

#include "core/shared/error/core_error.h"
#include "core/shared/log/bounded_text.h"
#include "platform/error/platform_error.h"

namespace quillmere::desktop::runtime {
struct JoinError;
}

namespace quillmere::app::dispatch {

enum class CommandErrorCode : std::uint8_t {
  InvalidInput = 0,
  OperationBusy = 1,
  OperationCancelled = 2,
  OperationFailed = 3,
  PermissionDenied = 4,
  PersistenceFailed = 5,
  TaskJoinFailed = 6,
};

// "invalidInput", ..., "taskJoinFailed".
[[nodiscard]] std::string_view command_error_code_text(CommandErrorCode code) noexcept;

struct CommandError {
  CommandErrorCode code = CommandErrorCode::OperationFailed;
  // Ordered by key, byte-wise; "operation" is always present.
  std::map<std::string, std::string> details;
  bool retryable = true;

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

// {"code": ..., "details": {...}, "retryable": ...}, in that order.
[[nodiscard]] nlohmann::json command_error_to_json(const CommandError& error);
[[nodiscard]] std::string command_error_json_text(const CommandError& error);

// The log target of every line the builders write.
inline constexpr std::string_view kCommandErrorLogTarget = "quillmere_lib::commands::error";

// The display text of an error value, cut to 8,192 characters plus a marker.
[[nodiscard]] inline std::string bounded_error_text(std::string_view text) {
  return core::shared::log::bounded_error_text(text);
}
[[nodiscard]] inline std::string bounded_error_text(const std::exception& error) {
  return core::shared::log::bounded_error_text(error);
}
template <class E>
requires requires(const E& e) {
  { e.display_text() } -> std::convertible_to<std::string_view>;
}
[[nodiscard]] std::string bounded_error_text(const E& error) {
  return core::shared::log::bounded_error_text(std::string_view(error.display_text()));
}

// A core error translated by its code; busy and cancelled are logged at info
// level as a deferral or a cancellation, everything else as a failure.
[[nodiscard]] CommandError command_error_from_operation_error(std::string_view operation,
                                                              core::shared::error::CoreError error);

// Any error value that is not a core error, by its display text: always
// "operationFailed", retryable, logged as a failure without a code.
[[nodiscard]] CommandError command_error_from_failure_text(std::string_view operation, std::string_view display_text);
template <class E>
[[nodiscard]] CommandError command_error_from_failure(std::string_view operation, const E& error) {
  if constexpr (std::convertible_to<const E&, std::string_view>) {
    return command_error_from_failure_text(operation, std::string_view(error));
  } else {
    return command_error_from_failure_text(operation, std::string_view(error.display_text()));
  }
}

// A blocking-pool job that ended without a result; the framework's text is
// logged in full.
[[nodiscard]] CommandError command_error_from_join_failure(std::string_view operation,
                                                           const desktop::runtime::JoinError& error);
// The framework's own text for a failed join.
[[nodiscard]] std::string join_error_text(const desktop::runtime::JoinError& error);

}  // namespace quillmere::app::dispatch
