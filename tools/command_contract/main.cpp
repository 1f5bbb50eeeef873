// Prints the front end's command and event types, generated from the back
// end's declarations; with --check <file>, fails when the file differs.

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>

#include "app/run/command_table.h"
#include "tools/command_contract/typescript_types.h"

namespace {

namespace commands = quillmere::app::run;
namespace dispatch = quillmere::app::dispatch;
namespace events = quillmere::app::events;
using quillmere::tools::command_contract::Direction;
using quillmere::tools::command_contract::TypeScriptTypes;

struct Generation {
  TypeScriptTypes types;
  std::string commands;
  std::string raw_body_commands;
  std::string keys;
  std::string events;
  std::string arguments;

  template <class A, class R>
  void add(const dispatch::Command<A, R>& command) {
    const std::string name(command.row.name);
    if constexpr (std::is_same_v<A, commands::RawBodyArguments>) {
      raw_body_commands += "  " + name + ": { answer: unknown }\n";
    } else {
      add_called(name, command);
    }
  }

  template <class A, class R>
  void add_called(const std::string& name, const dispatch::Command<A, R>&) {
    std::string args;
    std::string key_list = "[]";
    if constexpr (std::is_same_v<A, dispatch::NoArguments>) {
      args = "null";
    } else {
      args = std::string(quillmere::base::json::Record<A>::name);
      arguments += "export interface " + args + " {\n" + types.members<A>(Direction::reading, "  ") + "}\n\n";
      key_list.clear();
      quillmere::base::json::apply_fields(
          [&](const auto&... f) { ((key_list += (key_list.empty() ? "'" : ", '") + std::string(f.key) + "'"), ...); },
          quillmere::base::json::Record<A>::fields);
      key_list = "[" + key_list + "]";
    }
    std::string answer;
    if constexpr (std::is_void_v<R>) {
      answer = "null";
    } else {
      answer = types.type<R>(Direction::writing);
    }
    commands += "  " + name + ": { args: " + args + "; answer: " + answer + " }\n";
    keys += "  " + name + ": " + key_list + ",\n";
  }

  template <class P>
  void add(const events::Event<P>& event) {
    events += "  '" + std::string(event.name) + "': " + types.type<P>(Direction::writing) + "\n";
  }
};

std::string generate() {
  Generation g;
  std::apply([&](const auto&... command) { (g.add(command), ...); }, commands::table::kProductCommands);
  std::apply([&](const auto&... command) { (g.add(command), ...); }, commands::table::kHostCommands);
  std::apply([&](const auto&... event) { (g.add(event), ...); }, commands::table::kEvents);
  std::string out =
      "// Generated from the back end's command declarations by tools/command_contract; do not edit.\n"
      "// Regenerate with: cmake --build build/debug --target command_contract\n"
      "/* eslint-disable */\n\n";
  out += g.types.declarations();
  out += g.arguments;
  out += "/** Each command's arguments (null: none are sent) and answer. */\n";
  out += "export interface Commands {\n" + g.commands + "}\n\n";
  out += "/** Commands that take a raw request body instead of arguments. */\n";
  out += "export interface RawBodyCommands {\n" + g.raw_body_commands + "}\n\n";
  out += "/** The argument keys each command reads. */\n";
  out += "export const COMMAND_ARGUMENT_KEYS = {\n" + g.keys +
         "} as const satisfies { [C in keyof Commands]: readonly string[] }\n\n";
  out += "/** Each event's payload. */\n";
  out += "export interface Events {\n" + g.events + "}\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string text;
  try {
    text = generate();
  } catch (const std::exception& error) {
    std::cerr << "command_contract: " << error.what() << "\n";
    return 2;
  }
  if (argc == 3 && std::string(argv[1]) == "--check") {
    std::ifstream file(argv[2], std::ios::binary);
    std::stringstream committed;
    committed << file.rdbuf();
    if (committed.str() == text) return 0;
    std::cerr << "command_contract: " << argv[2]
              << " is not what the declarations generate; run: cmake --build build/debug --target command_contract\n";
    return 1;
  }
  if (argc == 3 && std::string(argv[1]) == "--write") {
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << text;
    return file ? 0 : 1;
  }
  if (argc != 1) {
    std::cerr << "usage: command_contract [--check FILE | --write FILE]\n";
    return 2;
  }
  std::cout << text;
  return 0;
}
