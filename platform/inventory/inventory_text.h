#pragma once

// Text rules of the installed-application inventory that need the Unicode
// character database: the inventory key (full case
// folding by lower-casing) and the letters-and-digits form used to compare
// package identifiers with display names.

#include <string>
#include <string_view>
#include <vector>

#include "base/text/utf8_text.h"

namespace quillmere::platform::inventory {

using base::text::trim_unicode_white_space;

// The key under which the inventory stores and looks up names: trimmed of
// white space, then lower-cased with the full Unicode mapping (final sigma
// included). Keys compare byte for byte. Ill-formed UTF-8 becomes U+FFFD.
[[nodiscard]] std::string inventory_key(std::string_view text);

// Only the alphabetic and numeric characters, each lower-cased with the full mapping.
[[nodiscard]] std::string normalize_name_text(std::string_view text);

// The pieces of the text between runs of White_Space characters, empty pieces omitted.
[[nodiscard]] std::vector<std::string_view> split_unicode_white_space(std::string_view text);
// True when a White_Space character starts at byte `position`.
[[nodiscard]] bool unicode_white_space_at(std::string_view text, std::size_t position);

// Number of characters (Unicode scalar values; an ill-formed byte counts as one).
[[nodiscard]] std::size_t unicode_character_count(std::string_view text);

// ASCII-only helpers: letters A to Z mapped onto a to z, every other byte kept.
[[nodiscard]] std::string ascii_lower_text(std::string_view text);
[[nodiscard]] bool ascii_iequal(std::string_view a, std::string_view b) noexcept;
// Byte order after ASCII lower-casing; a proper prefix sorts first.
[[nodiscard]] bool ascii_iless(std::string_view a, std::string_view b) noexcept;

}  // namespace quillmere::platform::inventory
