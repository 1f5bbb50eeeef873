#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace quillmere::desktop::bridge {

// Parses JSON that comes from outside the program: a page's request body, a reply from the
// network, another process's message, a file on disk. Nesting is bounded while parsing (the
// JSON conventions' limit), so a deep document is refused before anything recursive (a copy,
// a dump) touches it. Objects keep their keys sorted and a repeated key its last value. Gives a
// discarded value when the text is not one JSON value or nests too deep.
nlohmann::json parse_outside_json(std::string_view text);

}  // namespace quillmere::desktop::bridge
