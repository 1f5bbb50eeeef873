#pragma once

// The generation of one part of the contract; included by each contract_part_<n>.cpp only.

#include <algorithm>
#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "app/run/command_table.h"
#include "tools/command_contract/contract_part.h"

namespace quillmere::tools::command_contract {
namespace contract_detail {

namespace commands = app::run;
namespace dispatch = app::dispatch;
namespace events = app::events;

struct Generation : ContractPart {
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
      args = std::string(base::json::Record<A>::name);
      arguments += "export interface " + args + " {\n" + types.members<A>(Direction::reading, "  ") + "}\n\n";
      key_list.clear();
      base::json::apply_fields(
          [&](const auto&... f) { ((key_list += (key_list.empty() ? "'" : ", '") + std::string(f.key) + "'"), ...); },
          base::json::Record<A>::fields);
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

  // Adds the entries of `entries` that fall in [First, Last) of the whole list, where the
  // first of `entries` stands at `Offset`.
  template <std::size_t First, std::size_t Last, std::size_t Offset, class Entries>
  void add_range(const Entries& entries) {
    constexpr std::size_t size = std::tuple_size_v<Entries>;
    constexpr std::size_t from = std::clamp(First, Offset, Offset + size) - Offset;
    constexpr std::size_t to = std::clamp(Last, Offset, Offset + size) - Offset;
    [&]<std::size_t... I>(std::index_sequence<I...>) { (add(std::get<from + I>(entries)), ...); }
    (std::make_index_sequence<to - from>());
  }
};

}  // namespace contract_detail

template <std::size_t Part>
ContractPart generate_part() {
  namespace table = app::run::table;
  constexpr std::size_t products = std::tuple_size_v<decltype(table::kProductCommands)>;
  constexpr std::size_t host = std::tuple_size_v<decltype(table::kHostCommands)>;
  constexpr std::size_t total = products + host + std::tuple_size_v<decltype(table::kEvents)>;
  constexpr std::size_t first = Part * total / kContractParts;
  constexpr std::size_t last = (Part + 1) * total / kContractParts;
  contract_detail::Generation g;
  g.add_range<first, last, 0>(table::kProductCommands);
  g.add_range<first, last, products>(table::kHostCommands);
  g.add_range<first, last, products + host>(table::kEvents);
  return std::move(static_cast<ContractPart&>(g));
}

}  // namespace quillmere::tools::command_contract
