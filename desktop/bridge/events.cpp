#include "desktop/bridge/events.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace quillmere::desktop::bridge {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string invalid_event_name_text(std::string_view name) {
  return fmt::format("invalid event name `{}`: only alphanumeric characters, `-`, `/`, `:` and `_` are allowed", name);
}

std::string event_message(std::string_view name, std::string_view payload_json) {
  // Made to its size at once: a payload can be tens of megabytes, and a
  // message grown as it is written would hold up to twice that.
  const std::string quoted_name = nlohmann::json(std::string(name)).dump();
  constexpr std::string_view head = R"({"kind":"event","event":)";
  constexpr std::string_view middle = R"(,"payload":)";
  std::string message;
  message.reserve(head.size() + quoted_name.size() + middle.size() + payload_json.size() + 1);
  message.append(head).append(quoted_name).append(middle).append(payload_json).push_back('}');
  return message;
}

}  // namespace quillmere::desktop::bridge
