#pragma once

// The dispatcher owns the error record (it rejects calls with it); command bodies name it and its
// builders without qualification.

#include "app/dispatch/command_error.h"

namespace quillmere::app::commands {

using dispatch::bounded_error_text;
using dispatch::command_error_code_text;
using dispatch::command_error_from_failure;
using dispatch::command_error_from_failure_text;
using dispatch::command_error_from_join_failure;
using dispatch::command_error_from_operation_error;
using dispatch::command_error_json_text;
using dispatch::command_error_to_json;
using dispatch::CommandError;
using dispatch::CommandErrorCode;
using dispatch::join_error_text;
using dispatch::kCommandErrorLogTarget;

}  // namespace quillmere::app::commands
