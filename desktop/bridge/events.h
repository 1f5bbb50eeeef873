#pragma once

#include <string>
#include <string_view>

namespace quillmere::desktop::bridge {

// Event names may hold only letters, digits, "-", "/", ":" and "_", and are not empty.
bool is_valid_event_name(std::string_view name);
std::string invalid_event_name_text(std::string_view name);
// The message that carries one event to a page.
std::string event_message(std::string_view name, std::string_view payload_json);

}  // namespace quillmere::desktop::bridge
