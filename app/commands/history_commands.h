#pragma once

// "list_history" and "clear_history": the operation history, read whole or
// emptied. Neither reads an argument.

#include <memory>

#include "app/commands/command_error.h"
#include "app/dispatch/dispatcher.h"
#include "core/history/history_store.h"
#include "core/history/records.h"

namespace quillmere::app::commands {

// The list is written by the history's own writer, which refuses text that is not valid UTF-8.
inline constexpr dispatch::Command<dispatch::NoArguments, std::vector<core::history::OperationRecord>> kListHistory{
    {"list_history", "history", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<dispatch::NoArguments, void> kClearHistory{
    {"clear_history", "history", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};

struct HistoryCommandServices {
  // The program's; without one every call is refused.
  std::shared_ptr<core::history::HistoryStore> store;
};

void register_history_commands(dispatch::CommandRegistry& registry, HistoryCommandServices services = {});

}  // namespace quillmere::app::commands
