#include "app/dispatch/command_error.h"

#include <nlohmann/json.hpp>

#include <array>

#include "core/shared/log/logger.h"
#include "desktop/runtime/runtime.h"

namespace quillmere::app::dispatch {

namespace log = core::shared::log;
using core::shared::error::CoreError;
using core::shared::error::CoreErrorCode;

namespace {

constexpr std::array<std::string_view, 7> kCodeTexts = {
    "invalidInput",     "operationBusy",     "operationCancelled", "operationFailed",
    "permissionDenied", "persistenceFailed", "taskJoinFailed",
};

CommandError with_operation(CommandErrorCode code, bool retryable, std::string_view operation) {
  CommandError error;
  error.code = code;
  error.retryable = retryable;
  error.details.emplace("operation", std::string(operation));
  return error;
}

}  // namespace

std::string_view command_error_code_text(CommandErrorCode code) noexcept {
  const auto index = static_cast<std::size_t>(code);
  return index < kCodeTexts.size() ? kCodeTexts[index] : std::string_view("operationFailed");
}

nlohmann::json command_error_to_json(const CommandError& error) {
  // A plain object keeps its keys sorted, which is exactly the order of the record.
  nlohmann::json details = nlohmann::json::object();
  for (const auto& [key, value] : error.details) details[key] = value;
  nlohmann::json out = nlohmann::json::object();
  out["code"] = command_error_code_text(error.code);
  out["details"] = std::move(details);
  out["retryable"] = error.retryable;
  return out;
}

std::string command_error_json_text(const CommandError& error) { return command_error_to_json(error).dump(); }

CommandError command_error_from_operation_error(std::string_view operation, CoreError error) {
  struct Translation {
    CommandErrorCode code;
    bool retryable;
  };
  Translation translation{CommandErrorCode::OperationFailed, true};
  switch (error.code) {
    case CoreErrorCode::InvalidInput:
      translation = {CommandErrorCode::InvalidInput, false};
      break;
    case CoreErrorCode::OperationBusy:
      translation = {CommandErrorCode::OperationBusy, true};
      break;
    case CoreErrorCode::OperationCancelled:
      translation = {CommandErrorCode::OperationCancelled, false};
      break;
    case CoreErrorCode::OperationFailed:
    case CoreErrorCode::Platform:
      translation = {CommandErrorCode::OperationFailed, true};
      break;
    case CoreErrorCode::PermissionDenied:
      translation = {CommandErrorCode::PermissionDenied, false};
      break;
    case CoreErrorCode::Persistence:
      translation = {CommandErrorCode::PersistenceFailed, true};
      break;
  }

  if (error.code == CoreErrorCode::OperationBusy) {
    // A busy operation is a deferral whatever reason it carries, never a failure.
    log::info(kCommandErrorLogTarget, "command_deferred", {{"operation", operation}, {"reason", "operation_busy"}});
  } else if (error.code == CoreErrorCode::OperationCancelled) {
    log::info(kCommandErrorLogTarget, "command_cancelled", {{"operation", operation}});
  } else if (log::Logger::enabled(log::Level::Error)) {
    log::error(kCommandErrorLogTarget, "command_failed",
               {{"operation", operation},
                {"code", core::shared::error::core_error_code_name(error.code)},
                {"error", bounded_error_text(error.display_text())}});
  }

  CommandError out = with_operation(translation.code, translation.retryable, operation);
  if (error.reason)
    out.details.emplace("reason", std::string(core::shared::error::core_error_reason_name(*error.reason)));
  if (!error.subject_path.empty()) out.details.emplace("path", error.subject_path);
  // Asking again with the same ended result cannot succeed; analysing again can.
  if (error.reason == core::shared::error::CoreErrorReason::AnalysisResultEnded) out.retryable = false;
  // Nor can anything but the user clear away what stands at the settings recovery key's name.
  if (error.reason == core::shared::error::CoreErrorReason::RecoveryKeyUnusable) out.retryable = false;
  if (error.mutation_state == core::shared::error::MutationState::MayHaveChanged) {
    out.details.emplace("mutationState", "mayHaveChanged");
  }
  return out;
}

CommandError command_error_from_failure_text(std::string_view operation, std::string_view display_text) {
  if (log::Logger::enabled(log::Level::Error)) {
    log::error(kCommandErrorLogTarget, "command_failed",
               {{"operation", operation}, {"error", bounded_error_text(display_text)}});
  }
  return with_operation(CommandErrorCode::OperationFailed, true, operation);
}

std::string join_error_text(const desktop::runtime::JoinError& error) {
  if (error.cancelled) return error.message.empty() ? std::string("task was cancelled") : error.message;
  return "task panicked: " + (error.message.empty() ? std::string("unknown failure") : error.message);
}

CommandError command_error_from_join_failure(std::string_view operation, const desktop::runtime::JoinError& error) {
  log::error(kCommandErrorLogTarget, "command_worker_join_failed",
             {{"operation", operation}, {"error", join_error_text(error)}});
  return with_operation(CommandErrorCode::TaskJoinFailed, true, operation);
}

}  // namespace quillmere::app::dispatch
