#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/command_args.h"
#include "desktop/bridge/channel.h"
#include "desktop/bridge/invoke.h"

namespace quillmere::desktop::bridge {

// The call-level rejection texts of argument reading that are the bridge's own; the others
// (invalid args, missing key, bytes payload) are the JSON conventions' (base/json).
std::string invalid_channel_text(std::string_view value);
std::string state_not_managed_text(std::string_view command, std::string_view key);

// An argument refusal is a reading error without a position: its message is the whole text the
// call is rejected with (a value reader's message is only the part after the key and command).
using base::json::ReadError;

// The member `key` of the call's argument object. Refuses a raw body and a missing member with
// the full rejection text.
std::expected<const nlohmann::json*, ReadError> required_member(const InvokeCall& call, std::string_view key);
// Like `required_member`, but an absent member or null is "none".
std::expected<const nlohmann::json*, ReadError> optional_member(const InvokeCall& call, std::string_view key);

// Reads one argument with `reader`, which turns a JSON value into T or gives its refusal text.
template <class T>
using ValueReader = std::function<std::expected<T, ReadError>(const nlohmann::json&)>;

template <class T>
std::expected<T, ReadError> read_argument(const InvokeCall& call, std::string_view key, const ValueReader<T>& reader) {
  auto member = required_member(call, key);
  if (!member) return std::unexpected(member.error());
  auto value = reader(**member);
  if (!value)
    return std::unexpected(ReadError{base::json::invalid_args_text(call.command(), key, value.error().display())});
  return value;
}

template <class T>
std::expected<std::optional<T>, ReadError> read_optional_argument(const InvokeCall& call, std::string_view key,
                                                                  const ValueReader<T>& reader) {
  auto member = optional_member(call, key);
  if (!member) return std::unexpected(member.error());
  if (*member == nullptr) return std::optional<T>{};
  auto value = reader(**member);
  if (!value)
    return std::unexpected(ReadError{base::json::invalid_args_text(call.command(), key, value.error().display())});
  return std::optional<T>(std::move(*value));
}

// A channel reference of the calling page.
std::expected<Channel, ReadError> read_channel(const InvokeCall& call, std::string_view key);

// Readers of the plain JSON forms.
std::expected<std::string, ReadError> read_string(const nlohmann::json& value);
std::expected<std::uint64_t, ReadError> read_u64(const nlohmann::json& value);
std::expected<std::uint32_t, ReadError> read_u32(const nlohmann::json& value);

}  // namespace quillmere::desktop::bridge
