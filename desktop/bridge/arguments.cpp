#include "desktop/bridge/arguments.h"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/json/command_args.h"

namespace quillmere::desktop::bridge {

std::string invalid_channel_text(std::string_view value) {
  return fmt::format("invalid channel value `{}`, expected a string in the `__CHANNEL__:ID` format", value);
}

std::string state_not_managed_text(std::string_view command, std::string_view key) {
  return fmt::format("state not managed for field `{}` on command `{}`", key, command);
}

using base::json::bytes_payload_text;
using base::json::invalid_args_text;
using base::json::missing_argument_text;

namespace {
const nlohmann::json* find_member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string:
      return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

ReadError invalid_type(const nlohmann::json& value, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", describe(value), expected)};
}
}  // namespace

std::expected<const nlohmann::json*, ReadError> required_member(const InvokeCall& call, std::string_view key) {
  if (call.is_bytes()) {
    return std::unexpected(ReadError{bytes_payload_text(call.command(), key)});
  }
  auto* member = find_member(call.args(), key);
  if (member == nullptr) {
    return std::unexpected(ReadError{missing_argument_text(call.command(), key)});
  }
  return member;
}

std::expected<const nlohmann::json*, ReadError> optional_member(const InvokeCall& call, std::string_view key) {
  if (call.is_bytes()) {
    return std::unexpected(ReadError{bytes_payload_text(call.command(), key)});
  }
  auto* member = find_member(call.args(), key);
  if (member == nullptr || member->is_null()) return static_cast<const nlohmann::json*>(nullptr);
  return member;
}

std::expected<Channel, ReadError> read_channel(const InvokeCall& call, std::string_view key) {
  auto member = required_member(call, key);
  if (!member) return std::unexpected(member.error());
  const auto& value = **member;
  std::optional<std::uint32_t> id;
  if (value.is_string()) id = parse_channel_reference(value.get_ref<const std::string&>());
  if (!id) {
    auto shown = value.is_string() ? value.get<std::string>() : value.dump();
    return std::unexpected(ReadError{invalid_args_text(call.command(), key, invalid_channel_text(shown))});
  }
  return Channel(call.webview(), *id);
}

std::expected<std::string, ReadError> read_string(const nlohmann::json& value) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
  return value.get<std::string>();
}

std::expected<std::uint64_t, ReadError> read_u64(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    return std::unexpected(ReadError{fmt::format("invalid value: integer `{}`, expected u64", value.dump())});
  }
  return std::unexpected(invalid_type(value, "u64"));
}

std::expected<std::uint32_t, ReadError> read_u32(const nlohmann::json& value) {
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer() || value.is_number_unsigned()) {
    return std::unexpected(ReadError{fmt::format("invalid value: integer `{}`, expected u32", value.dump())});
  }
  return std::unexpected(invalid_type(value, "u32"));
}

}  // namespace quillmere::desktop::bridge
