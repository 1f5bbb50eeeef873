#pragma once

// Orders two version texts by their numbers: every run of ASCII digits is one
// number, everything else only separates, and missing places count as 0.

#include <compare>
#include <string_view>

namespace quillmere::core::applications::uninstall {

// The ordering of `version` against `bound`. Never refuses a text: one without
// digits equals "0". A run too large for 64 bits is left out of the list.
[[nodiscard]] std::strong_ordering compare_version_texts(std::string_view version, std::string_view bound);

// Whether the text gives at least one number to compare by: a caller decides beforehand what a
// version without any means, since the comparison reads it as "0".
[[nodiscard]] bool version_text_has_numbers(std::string_view text);

}  // namespace quillmere::core::applications::uninstall
