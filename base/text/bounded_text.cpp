#include "base/text/bounded_text.h"

#include "base/text/utf8_text.h"

namespace quillmere::base::text {

std::string truncated_text(std::string_view raw, std::size_t limit) {
  // Bounded texts end up in JSON and log lines, which need well-formed UTF-8.
  const std::string valid = lossy_utf8(raw);
  const std::string_view text = valid;
  std::size_t pos = 0;
  std::size_t characters = 0;
  while (pos < text.size() && characters < limit) {
    pos += utf8_sequence_length(text, pos);
    ++characters;
  }
  if (pos >= text.size()) return valid;
  std::string result(text.substr(0, pos));
  result.append(kTruncationMarker);
  return result;
}

}  // namespace quillmere::base::text
