#include "platform/error/bounded_text.h"

#include "base/text/utf8_text.h"

namespace quillmere::platform::error {

std::string truncate_diagnostic_text(std::string_view raw, std::size_t limit) {
  // Bounded texts end up in JSON and log lines, which need well-formed UTF-8.
  const std::string valid = base::text::lossy_utf8(raw);
  const std::string_view text = valid;
  std::size_t pos = 0;
  std::size_t characters = 0;
  while (pos < text.size() && characters < limit) {
    pos += base::text::utf8_sequence_length(text, pos);
    ++characters;
  }
  if (pos >= text.size()) {
    return valid;
  }
  std::string result(text.substr(0, pos));
  result.append(kTruncationMarker);
  return result;
}

std::string bounded_message_text(std::string_view text) { return truncate_diagnostic_text(text, kLogTextLimit); }

}  // namespace quillmere::platform::error
