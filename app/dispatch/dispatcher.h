#pragma once

// The dispatcher of the program's commands. Each feature registers the body of
// its commands by name; the table fixes the names and how each one runs. A
// name of the table without a body yet is declined like any unknown name, so
// the page gets the framework's not-found refusal.
//
//   registry.add("list_history", [store](dispatch::CommandCall& call) {
//     call.answer(store->list());
//   });

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/command_call.h"
#include "app/dispatch/command_table.h"
#include "desktop/host/app.h"
#include "desktop/runtime/runtime.h"

namespace quillmere::app::dispatch {

// Reads the arguments, does the work and answers the call once. It runs where
// the command's mode says: on the dispatching thread, on a runtime worker, or
// on the blocking-task pool.
using CommandBody = std::function<void(CommandCall&)>;
// Answers a call whose body ended without answering because it threw (or its
// job was cancelled). Only commands that report such a failure in their own way
// need one; the others reject as "taskJoinFailed".
using JoinFailureBody = std::function<void(CommandCall&, const desktop::runtime::JoinError&)>;

class CommandRegistry {
 public:
  struct Entry {
    const CommandRow* row = nullptr;
    CommandBody body;
    JoinFailureBody on_join_failure;
  };

  // False when the name is not in the command table or already has a body.
  bool add(std::string_view name, CommandBody body, JoinFailureBody on_join_failure = {});
  // The registered entry of a table name, or nothing.
  [[nodiscard]] std::optional<Entry> find(std::string_view name) const;
  [[nodiscard]] std::vector<std::string_view> registered_names() const;

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string_view, Entry, std::less<>> entries_;
};

// Takes the call when its name has a body: runs an inline body now, or starts
// the command's task and returns at once. Every taken call is answered once.
bool dispatch_command(const CommandRegistry& registry, const desktop::host::AppHandle& app,
                      desktop::bridge::InvokeCall call);

// The handler the application installs in the framework.
[[nodiscard]] desktop::host::InvokeHandler make_invoke_handler(std::shared_ptr<const CommandRegistry> registry);

}  // namespace quillmere::app::dispatch
