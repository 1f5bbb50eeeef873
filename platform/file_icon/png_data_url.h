#pragma once

// Icons travel to the page as data URLs of standard Base64 (RFC 4648, padded), and come back
// from an icon decoder in the same alphabet.

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::platform::file_icon {

inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";

[[nodiscard]] std::string encode_standard_base64(std::string_view bytes);
// None unless the text is padded standard Base64 throughout (no blanks, no line breaks).
[[nodiscard]] std::optional<std::string> decode_standard_base64(std::string_view text);
// "data:image/png;base64," and the Base64 of the bytes.
[[nodiscard]] std::string png_data_url(std::string_view png);

}  // namespace quillmere::platform::file_icon
