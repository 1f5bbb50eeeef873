#pragma once

// UTF-8 checks for texts that come from the outside (file names, process
// output): they are shown lossily, never trusted to be well formed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::base::text {

// Length of the well-formed UTF-8 sequence starting at `pos`, or 0 when the
// bytes there do not form one (stray, overlong, surrogate, out-of-range or cut).
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) noexcept;

// As utf8_sequence_length, and on success also gives the character in `code`.
std::size_t decode_utf8_at(std::string_view text, std::size_t pos, std::uint32_t& code) noexcept;

[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// Whether the character has the Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(std::uint32_t code) noexcept;

// The text without leading and trailing White_Space characters. An ill-formed
// sequence is not white space: the trimming stops where it starts.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text) noexcept;

// The text with every ill-formed sequence replaced by U+FFFD (one per maximal
// ill-formed prefix, so a cut sequence gives one replacement, not several).
[[nodiscard]] std::string lossy_utf8(std::string_view text);

}  // namespace quillmere::base::text
