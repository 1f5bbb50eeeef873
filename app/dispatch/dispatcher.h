#pragma once

// The dispatcher of the program's commands. Each feature registers the body of
// its declared commands; the declaration fixes the name, how the command runs,
// what its arguments are read into and what it answers. A name of the table
// without a body yet is declined like any unknown name, so the page gets the
// framework's not-found refusal.
//
//   registry.add(kListHistory, [store](dispatch::CommandCall&, dispatch::NoArguments) {
//     return store->list();   // an Outcome of the declared answer
//   });

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/dispatch/command_call.h"
#include "app/dispatch/command_declaration.h"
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

  // Registers the body of a declared command: it is called with the arguments
  // read (a refusal to read them answers the call), and what it gives back is
  // the answer. A body of a command without an answer may also return nothing.
  // False when the command already has a body.
  template <class A, class R, class Body>
  bool add(const Command<A, R>& command, Body body, JoinFailureBody on_join_failure = {}) {
    static_assert(std::is_invocable_v<const Body&, CommandCall&, A&&>,
                  "a body takes the call and the declared arguments");
    return add_row(
        command.row,
        [body = std::move(body)](CommandCall& call) {
          auto arguments = read_arguments<A>(call);
          if (!arguments) return (void)call.reject_text(arguments.error().text);
          if constexpr (std::is_void_v<std::invoke_result_t<const Body&, CommandCall&, A&&>>) {
            static_assert(std::is_void_v<R>, "the command is declared with an answer");
            body(call, std::move(*arguments));
            call.resolve_null();  // ignored when the body answered already
          } else {
            settle<R>(call, body(call, std::move(*arguments)));
          }
        },
        std::move(on_join_failure));
  }
  // The registered entry of a table name, or nothing.
  [[nodiscard]] std::optional<Entry> find(std::string_view name) const;
  [[nodiscard]] std::vector<std::string_view> registered_names() const;

 private:
  bool add_row(const CommandRow& row, CommandBody body, JoinFailureBody on_join_failure);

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
