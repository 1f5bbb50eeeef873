#pragma once

// The fixed table of the program's front-end commands: each name with its
// group, the way it runs and the kind of value it rejects with.

#include <cstdint>
#include <span>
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

inline constexpr std::size_t kCommandCount = 105;

[[nodiscard]] std::span<const CommandRow> command_table() noexcept;
// The row whose name equals `name` byte for byte, or null.
[[nodiscard]] const CommandRow* find_command(std::string_view name) noexcept;

}  // namespace quillmere::app::dispatch
