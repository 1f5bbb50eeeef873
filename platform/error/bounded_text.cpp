#include "platform/error/bounded_text.h"

#include "platform/error/utf8_text.h"

namespace quillmere::platform::error {
namespace {

// A well-formed UTF-8 sequence counts as one character, and so does any stray byte.
std::size_t character_length(std::string_view text, std::size_t pos) {
  const std::size_t length = utf8_sequence_length(text, pos);
  return length == 0 ? 1 : length;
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
