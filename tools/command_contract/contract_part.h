#pragma once

// One part of the generated contract: the declarations and table lines of a run of the command
// table's entries. The table's entries are generated in several parts compiled apart, as one
// compile of them all was the longest of the build; the parts, appended in order, are the whole.

#include <cstddef>
#include <string>

#include "tools/command_contract/typescript_types.h"

namespace quillmere::tools::command_contract {

struct ContractPart {
  TypeScriptTypes types;
  std::string commands;
  std::string raw_body_commands;
  std::string keys;
  std::string events;
  std::string arguments;

  // Goes on with the part of the entries that follow this one's.
  void append(const ContractPart& later) {
    types.append(later.types);
    commands += later.commands;
    raw_body_commands += later.raw_body_commands;
    keys += later.keys;
    events += later.events;
    arguments += later.arguments;
  }
};

// The parts, each in a file of its own (contract_part_<n>.cpp).
inline constexpr std::size_t kContractParts = 4;

// The part `Part` of kContractParts: the product commands, the host's commands and the events,
// taken as one list and cut into parts of nearly equal length.
template <std::size_t Part>
ContractPart generate_part();

}  // namespace quillmere::tools::command_contract
