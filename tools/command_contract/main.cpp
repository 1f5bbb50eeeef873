// Prints the front end's command and event types, generated from the back
// end's declarations; with --check <file>, fails when the file differs.

#include <cstddef>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>

#include "tools/command_contract/contract_part.h"

namespace {

using quillmere::tools::command_contract::ContractPart;
using quillmere::tools::command_contract::generate_part;
using quillmere::tools::command_contract::kContractParts;

std::string generate() {
  ContractPart g;
  [&]<std::size_t... Part>(std::index_sequence<Part...>) { (g.append(generate_part<Part>()), ...); }
  (std::make_index_sequence<kContractParts>());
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
