#pragma once

// A row of the program's command table: a command's name with its group, the
// way it runs and the kind of value it rejects with. The rows themselves are
// the commands' declarations (see command_declaration.h).

#include <cstdint>
#include <string_view>

namespace quillmere::app::dispatch {

enum class CommandMode : std::uint8_t {
  // Answered on the dispatching thread before the dispatcher returns.
  Inline,
  // An asynchronous task on the runtime's workers.
  Task,
  // An asynchronous task whose work runs on the blocking-task pool.
  PooledTask,
};

// What a failed call of the command is rejected with.
enum class Rejection : std::uint8_t { CommandError, AiCode, Text, Never };

struct CommandRow {
  std::string_view name;
  std::string_view group;
  CommandMode mode;
  Rejection rejects;
};

}  // namespace quillmere::app::dispatch
