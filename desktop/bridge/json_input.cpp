#include "desktop/bridge/json_input.h"

#include <nlohmann/json.hpp>

#include "base/json/codec.h"

namespace quillmere::desktop::bridge {

nlohmann::json parse_outside_json(std::string_view text) {
  auto parsed = base::json::parse_value(text);
  if (!parsed) return nlohmann::json(nlohmann::json::value_t::discarded);
  return std::move(*parsed);
}

}  // namespace quillmere::desktop::bridge
