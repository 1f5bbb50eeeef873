#pragma once

// The declaration of one command: its row of the table (name, group, mode,
// rejection) with the record its arguments are read into and the type it
// answers with. The registry reads the arguments and writes the answer from
// these types, and the front end's types are generated from the same
// declarations, so a body never reads an argument by hand and the page cannot
// disagree with it.
//
//   struct ListFoldersArguments { std::string path; };        // + its json::Record
//   inline constexpr Command<ListFoldersArguments, FolderListing> kListFolders{
//       {"list_folders", "folder_selection", CommandMode::PooledTask, Rejection::CommandError}};
//
//   registry.add(kListFolders, [](CommandCall& call, ListFoldersArguments args) -> Outcome<FolderListing> {...});

#include <algorithm>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/dispatch/command_call.h"
#include "app/dispatch/command_table.h"
#include "base/json/command_args.h"
#include "base/json/record.h"

namespace quillmere::app::dispatch {

// A fixed text that can be a template argument.
template <std::size_t N>
struct Key {
  char text[N]{};
  constexpr Key(const char (&value)[N]) { std::copy_n(value, N, text); }
  [[nodiscard]] constexpr std::string_view view() const { return {text, N - 1}; }
};

// The arguments of a command that reads none: any payload, raw bytes included, is accepted.
struct NoArguments {};

// An answer already written as JSON text, declared as the type it holds.
template <class T>
struct Written {
  std::string text;
};

template <class A, class R>
struct Command {
  using Arguments = A;
  using Answer = R;  // void: the command answers JSON null
  CommandRow row;
};

// What a body fails with; a core error is translated with the command's name as the operation.
using Refusal = std::variant<CommandError, core::shared::error::CoreError, RejectText>;
template <class T>
using Outcome = std::expected<T, Refusal>;

[[nodiscard]] inline std::unexpected<Refusal> refused(CommandError error) {
  return std::unexpected<Refusal>(std::in_place, std::in_place_type<CommandError>, std::move(error));
}
[[nodiscard]] inline std::unexpected<Refusal> refused(core::shared::error::CoreError error) {
  return std::unexpected<Refusal>(std::in_place, std::in_place_type<core::shared::error::CoreError>, std::move(error));
}
[[nodiscard]] inline std::unexpected<Refusal> refused_text(std::string text) {
  return std::unexpected<Refusal>(std::in_place, std::in_place_type<RejectText>, RejectText{std::move(text)});
}

namespace detail {

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <class T>
struct is_written : std::false_type {};
template <class T>
struct is_written<Written<T>> : std::true_type {};

}  // namespace detail

// Reads the declared arguments of the call, member by member in declaration
// order, each with the framework's own refusal text (the first refusal wins).
// Keys the record does not declare are ignored; an std::optional member is none
// when its key is absent or null, a defaulted one keeps its initial value when absent.
template <class A>
std::expected<A, RejectText> read_arguments(const CommandCall& call) {
  A out{};
  if (!call.invoke_call().is_bytes()) {
    if (auto refusal = base::json::arguments_payload_refusal(call.name(), call.invoke_call().args())) {
      return std::unexpected(RejectText{std::move(*refusal)});
    }
  }
  if constexpr (!std::is_same_v<A, NoArguments>) {
    static_assert(base::json::DeclaredRecord<A>, "command arguments are a declared record");
    RejectText refusal;
    const bool read = base::json::apply_fields(
        [&](const auto&... f) {
          return ([&] {
            auto& member = out.*(f.member);
            using M = std::remove_cvref_t<decltype(member)>;
            if (f.presence == base::json::Presence::defaulted && !call.invoke_call().is_bytes() &&
                base::json::detail::find_argument(call.invoke_call().args(), f.key) == nullptr) {
              return true;
            }
            auto value = call.template argument<M>(f.key);
            if (!value) {
              refusal = std::move(value.error());
              return false;
            }
            member = std::move(*value);
            return true;
          }() && ...);
        },
        base::json::Record<A>::fields);
    if (!read) return std::unexpected(std::move(refusal));
  }
  return out;
}

// Answers the call with what its body gave back: the declared answer (or its
// written text, or null for a void answer), or the refusal.
template <class R, class Given>
void settle(CommandCall& call, Given&& given) {
  using G = std::remove_cvref_t<Given>;
  if constexpr (detail::is_expected<G>::value) {
    if (!given) {
      using E = typename G::error_type;
      if constexpr (std::is_same_v<E, Refusal>) {
        std::visit(
            [&](auto&& refusal) {
              using F = std::remove_cvref_t<decltype(refusal)>;
              if constexpr (std::is_same_v<F, CommandError>) {
                call.reject(refusal);
              } else if constexpr (std::is_same_v<F, RejectText>) {
                call.reject_text(refusal.text);
              } else {
                call.reject_core(std::move(refusal));
              }
            },
            std::move(given.error()));
      } else if constexpr (std::is_same_v<E, core::shared::error::CoreError>) {
        call.reject_core(std::move(given.error()));
      } else {
        static_assert(std::is_same_v<E, CommandError>, "a body fails with a Refusal, a CoreError or a CommandError");
        call.reject(given.error());
      }
      return;
    }
    if constexpr (std::is_void_v<typename G::value_type>) {
      static_assert(std::is_void_v<R>, "the command is declared with an answer");
      call.resolve_null();
    } else {
      settle<R>(call, std::move(*given));
    }
  } else if constexpr (detail::is_written<G>::value) {
    static_assert(std::is_same_v<G, Written<R>>, "the written answer is of the declared type");
    call.resolve_text(std::move(given.text));
  } else {
    static_assert(std::is_same_v<G, R>, "the answer is of the declared type");
    call.resolve(given);
  }
}

}  // namespace quillmere::app::dispatch
