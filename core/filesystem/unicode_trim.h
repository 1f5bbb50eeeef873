#pragma once

#include <string_view>

namespace quillmere::core::filesystem {

// The text without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace quillmere::core::filesystem
