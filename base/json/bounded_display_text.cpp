#include "base/json/bounded_display_text.h"

#include <cstdint>

#include "base/text/utf8_text.h"

namespace quillmere::base::json {

std::string bounded_display_text(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(text.size() < limit * 4 ? text.size() : limit * 4);
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < text.size() && characters < limit; ++characters) {
    std::uint32_t code = 0;
    const std::size_t length = base::text::decode_utf8_at(text, pos, code);
    if (length == 0) {
      out.append("\xEF\xBF\xBD");
      pos += 1;
      continue;
    }
    if (code <= 0x1F || (code >= 0x7F && code <= 0x9F)) {
      out.push_back(' ');
    } else {
      out.append(text.data() + pos, length);
    }
    pos += length;
  }
  return out;
}

}  // namespace quillmere::base::json
