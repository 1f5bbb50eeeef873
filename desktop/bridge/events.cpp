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
  return fmt::format(R"({{"kind":"event","event":{},"payload":{}}})", nlohmann::json(std::string(name)).dump(),
                     payload_json);
}

}  // namespace quillmere::desktop::bridge
