#pragma once

// One line of display text from text that came from elsewhere (shell
// histories, editor history labels, application traces): every control
// character (U+0000..U+001F, U+007F..U+009F) becomes a blank, and the text is
// cut after `limit` characters (Unicode scalar values, not bytes), with no
// marker and no trimming afterwards. Bytes that are not well-formed UTF-8 are
// shown as U+FFFD, one character each, so the result is always valid text.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere::base::json {

[[nodiscard]] std::string bounded_display_text(std::string_view text, std::size_t limit);

}  // namespace quillmere::base::json
