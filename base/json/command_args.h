#pragma once

// Reading one argument of a front-end command by its key. The desktop bridge
// (inline handlers) and the command tasks both read through here, so every
// refusal reaches the front end in the same words:
//   "invalid args `<key>` for command `<command>`: <reader's message>"
// where a missing required argument's message is
//   "command <command> missing required key <key>".

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/codec.h"

namespace quillmere::base::json {

// "invalid args `<key>` for command `<command>`: " followed by the refusal.
[[nodiscard]] std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view refusal);
// The whole text for a required argument the call lacks.
[[nodiscard]] std::string missing_argument_text(std::string_view command, std::string_view key);
// The whole text for a call that carried raw bytes where an argument object was expected.
[[nodiscard]] std::string bytes_payload_text(std::string_view command, std::string_view key);

// The whole text for a call whose arguments are not an object (an array, a number, ...); none
// when they are an object or null (a call without arguments).
[[nodiscard]] std::optional<std::string> arguments_payload_refusal(std::string_view command,
                                                                   const nlohmann::json& payload);

namespace detail {
// The member named exactly `key`, or null; a payload that is not an object has no members.
const nlohmann::json* find_argument(const nlohmann::json& payload, std::string_view key);
bool is_null(const nlohmann::json& value);
}  // namespace detail

// Reads the argument `key` of `command` from the call's argument object.
// An std::optional argument that is absent or null reads as none without its
// reader being called. The error has no position; its message is the whole text the call is
// rejected with.
template <class T>
[[nodiscard]] std::expected<T, ReadError> read_argument(std::string_view command, std::string_view key,
                                                        const nlohmann::json& payload) {
  if (auto refusal = arguments_payload_refusal(command, payload))
    return std::unexpected(ReadError{std::move(*refusal)});
  const nlohmann::json* member = detail::find_argument(payload, key);
  if constexpr (detail::is_optional_v<T>) {
    if (member == nullptr || detail::is_null(*member)) return T{};
  } else {
    if (member == nullptr) return std::unexpected(ReadError{missing_argument_text(command, key)});
  }
  auto value = read_value<T>(*member);
  if (!value) return std::unexpected(ReadError{invalid_args_text(command, key, value.error().display())});
  return std::move(*value);
}

}  // namespace quillmere::base::json
