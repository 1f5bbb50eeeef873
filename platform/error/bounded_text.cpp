#include "platform/error/bounded_text.h"

namespace quillmere::platform::error {
namespace {

// Length in bytes of the character starting at `pos`: a well-formed UTF-8
// sequence counts as one character, and so does any stray byte.
std::size_t character_length(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
  }
  if (pos + length > text.size()) {
    return 1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[pos + i]) & 0xC0) != 0x80) {
      return 1;
    }
  }
  return length;
}

}  // namespace

std::string truncate_diagnostic_text(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  std::size_t characters = 0;
  while (pos < text.size() && characters < limit) {
    pos += character_length(text, pos);
    ++characters;
  }
  if (pos >= text.size()) {
    return std::string(text);
  }
  std::string result(text.substr(0, pos));
  result.append(kTruncationMarker);
  return result;
}

std::string bounded_message_text(std::string_view text) { return truncate_diagnostic_text(text, kLogTextLimit); }

}  // namespace quillmere::platform::error
