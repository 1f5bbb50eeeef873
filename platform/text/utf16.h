#pragma once

// Conversions between UTF-8 (our texts) and UTF-16 (the Windows wide form and
// the form the Unicode library works on). Both are lossless for valid input
// and replace invalid sequences by U+FFFD.

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::platform::text {

[[nodiscard]] std::u16string utf8_to_utf16(std::string_view text);
[[nodiscard]] std::string utf16_to_utf8(std::u16string_view text);
// As utf16_to_utf8, but an unpaired surrogate rejects the whole text.
[[nodiscard]] std::optional<std::string> strict_utf16_to_utf8(std::u16string_view text);

}  // namespace quillmere::platform::text
