#include "base/json/command_args.h"

#include <nlohmann/json.hpp>

namespace quillmere::base::json {

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view refusal) {
  std::string out = "invalid args `";
  out.append(key);
  out.append("` for command `");
  out.append(command);
  out.append("`: ");
  out.append(refusal);
  return out;
}

std::string missing_argument_text(std::string_view command, std::string_view key) {
  return invalid_args_text(command, key,
                           "command " + std::string(command) + " missing required key " + std::string(key));
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return invalid_args_text(command, key,
                           "command " + std::string(command) + " expected a value for key " + std::string(key) +
                               " but the IPC call used a bytes payload");
}

std::optional<std::string> arguments_payload_refusal(std::string_view command, const nlohmann::json& payload) {
  if (payload.is_object() || payload.is_null()) return std::nullopt;
  const char* found = payload.is_array() ? "sequence" : payload.is_string() ? "string" : "value";
  return "invalid args for command `" + std::string(command) + "`: invalid type: " + found + ", expected a map";
}

namespace detail {

const nlohmann::json* find_argument(const nlohmann::json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

bool is_null(const nlohmann::json& value) { return value.is_null(); }

}  // namespace detail

}  // namespace quillmere::base::json
