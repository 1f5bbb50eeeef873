#pragma once

// "list_history" and "clear_history": the operation history, read whole or
// emptied. Neither reads an argument.

#include <memory>

#include "app/commands/command_error.h"
#include "app/dispatch/dispatcher.h"
#include "core/history/history_store.h"

namespace quillmere::app::commands {

struct HistoryCommandServices {
  // The process's history on the application storage paths when null.
  std::shared_ptr<core::history::HistoryStore> store;
};

void register_history_commands(dispatch::CommandRegistry& registry, HistoryCommandServices services = {});

}  // namespace quillmere::app::commands
