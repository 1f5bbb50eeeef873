#pragma once

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quillmere::core::shared::json {

// Decodes the character at `pos` into `code` and returns its length in bytes,
// or 0 when the bytes there are not a well-formed sequence.
std::size_t decode_utf8_at(std::string_view text, std::size_t pos, std::uint32_t& code);

[[nodiscard]] bool is_valid_utf8(std::string_view text);

}  // namespace quillmere::core::shared::json
