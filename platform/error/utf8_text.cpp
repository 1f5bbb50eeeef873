#include "platform/error/utf8_text.h"

namespace quillmere::platform::error {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in(unsigned char byte, unsigned char low, unsigned char high) { return byte >= low && byte <= high; }

// How many bytes starting at `pos` belong to a valid prefix of some sequence;
// used to skip a maximal ill-formed subpart as one unit.
std::size_t ill_formed_length(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  std::size_t expected = 0;
  if (in(lead, 0xC2, 0xDF)) {
    expected = 2;
  } else if (in(lead, 0xE0, 0xEF)) {
    expected = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (in(lead, 0xF0, 0xF4)) {
    expected = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return 1;
  }
  std::size_t length = 1;
  while (length < expected && pos + length < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos + length]);
    const bool ok = length == 1 ? in(byte, second_low, second_high) : in(byte, 0x80, 0xBF);
    if (!ok) {
      break;
    }
    ++length;
  }
  return length;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) noexcept {
  if (pos >= text.size()) {
    return 0;
  }
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) {
    return 1;
  }
  const std::size_t length = ill_formed_length(text, pos);
  std::size_t expected = in(lead, 0xC2, 0xDF) ? 2 : in(lead, 0xE0, 0xEF) ? 3 : in(lead, 0xF0, 0xF4) ? 4 : 0;
  return expected != 0 && length == expected ? length : 0;
}

bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = utf8_sequence_length(text, pos);
    if (length == 0) {
      return false;
    }
    pos += length;
  }
  return true;
}

std::string lossy_utf8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = utf8_sequence_length(text, pos);
    if (length != 0) {
      result.append(text.substr(pos, length));
      pos += length;
    } else {
      result.append(kReplacement);
      pos += ill_formed_length(text, pos);
    }
  }
  return result;
}

}  // namespace quillmere::platform::error
