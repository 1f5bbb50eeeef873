#include "app/dispatch/dispatcher.h"

#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/json/command_args.h"

namespace quillmere::app::dispatch {

using desktop::runtime::JoinError;

bool CommandRegistry::add_row(const CommandRow& row, CommandBody body, JoinFailureBody on_join_failure) {
  std::unique_lock lock(mutex_);
  // The key views the declaration's own name and the entry its row; both live as long as the program.
  return entries_.emplace(row.name, Entry{&row, std::move(body), std::move(on_join_failure)}).second;
}

std::optional<CommandRegistry::Entry> CommandRegistry::find(std::string_view name) const {
  std::shared_lock lock(mutex_);
  const auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string_view> CommandRegistry::registered_names() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string_view> names;
  names.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

namespace {

void answer_join_failure(const CommandRegistry::Entry& entry, CommandCall& call, const JoinError& error) {
  if (call.answered()) return;
  if (entry.on_join_failure) {
    entry.on_join_failure(call, error);
    if (call.answered()) return;
  }
  if (entry.row->rejects == Rejection::CommandError) {
    call.reject(command_error_from_join_failure(entry.row->name, error));
  } else {
    call.reject_text(join_error_text(error));
  }
}

// Runs the body where the caller stands; what escapes it counts as a failed join.
void run_inline(const CommandRegistry::Entry& entry, CommandCall& call) {
  try {
    entry.body(call);
  } catch (const std::exception& error) {
    answer_join_failure(entry, call, JoinError{false, error.what()});
  } catch (...) {
    answer_join_failure(entry, call, JoinError{false, "unknown exception"});
  }
}

template <class Spawn>
void start_task(Spawn spawn, CommandRegistry::Entry entry, std::shared_ptr<CommandCall> call) {
  // The job holds the call while it runs; the continuation answers it when the
  // job ended without an answer, so a failed or cancelled job never leaves the page waiting.
  auto handle = spawn([entry, call] { entry.body(*call); });
  handle.then([entry = std::move(entry), call = std::move(call)](desktop::runtime::JoinResult<void> result) {
    if (!result) answer_join_failure(entry, *call, result.error());
  });
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The first argument holding a text with a NUL character, at any depth. A NUL
// would cut a path short where it meets the system (so "/tmp\0/etc" names
// /tmp), and no command has a use for one, so every text of every command is
// checked here rather than each path where it is read. Iterative: the depth of
// a body is not this check's to trust.
std::optional<std::string> argument_with_nul(const nlohmann::json& args) {
  if (!args.is_object()) return std::nullopt;
  for (auto it = args.begin(); it != args.end(); ++it) {
    const std::string& key = it.key();
    if (has_nul(key)) return key;
    std::vector<const nlohmann::json*> pending{&it.value()};
    while (!pending.empty()) {
      const nlohmann::json* item = pending.back();
      pending.pop_back();
      if (item->is_string()) {
        if (has_nul(item->get_ref<const std::string&>())) return key;
      } else if (item->is_object()) {
        for (auto inner = item->begin(); inner != item->end(); ++inner) {
          if (has_nul(inner.key())) return key;
          pending.push_back(&inner.value());
        }
      } else if (item->is_array()) {
        for (const auto& inner : *item) pending.push_back(&inner);
      }
    }
  }
  return std::nullopt;
}

}  // namespace

bool dispatch_command(const CommandRegistry& registry, const desktop::host::AppHandle& app,
                      desktop::bridge::InvokeCall call) {
  std::optional<CommandRegistry::Entry> entry = registry.find(call.command());
  if (!entry) return false;  // the call is released unanswered; the framework refuses it
  if (!call.is_bytes()) {
    if (auto key = argument_with_nul(call.args())) {
      call.reject_text(base::json::invalid_args_text(call.command(), *key, "text contains a NUL character"));
      return true;
    }
  }
  switch (entry->row->mode) {
    case CommandMode::Inline: {
      CommandCall command(app, std::move(call));
      run_inline(*entry, command);
      return true;
    }
    case CommandMode::Task: {
      auto command = std::make_shared<CommandCall>(app, std::move(call));
      start_task([&](auto job) { return app.runtime().spawn(std::move(job)); }, std::move(*entry), std::move(command));
      return true;
    }
    case CommandMode::PooledTask: {
      auto command = std::make_shared<CommandCall>(app, std::move(call));
      start_task([&](auto job) { return app.runtime().spawn_blocking(std::move(job)); }, std::move(*entry),
                 std::move(command));
      return true;
    }
  }
  return false;
}

desktop::host::InvokeHandler make_invoke_handler(std::shared_ptr<const CommandRegistry> registry) {
  return [registry = std::move(registry)](const desktop::host::AppHandle& app, desktop::bridge::InvokeCall call) {
    return dispatch_command(*registry, app, std::move(call));
  };
}

}  // namespace quillmere::app::dispatch
