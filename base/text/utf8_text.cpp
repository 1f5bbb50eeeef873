#include "base/text/utf8_text.h"

namespace quillmere::base::text {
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

std::size_t decode_utf8_at(std::string_view text, std::size_t pos, std::uint32_t& code) noexcept {
  if (pos >= text.size()) {
    return 0;
  }
  const auto byte = [&](std::size_t at) -> std::uint32_t { return static_cast<unsigned char>(text[at]); };
  const std::uint32_t lead = byte(pos);
  if (lead < 0x80) {
    code = lead;
    return 1;
  }
  std::size_t length = 0;
  std::uint32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (length > text.size() - pos) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint32_t continuation = byte(pos + i);
    if ((continuation & 0xC0) != 0x80) {
      return 0;
    }
    code = (code << 6) | (continuation & 0x3F);
  }
  // Overlong forms, surrogates and values above U+10FFFF are not characters.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return length;
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) noexcept {
  std::uint32_t code = 0;
  return decode_utf8_at(text, pos, code);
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

bool is_unicode_white_space(std::uint32_t code) noexcept {
  return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 || code == 0x1680 ||
         (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F || code == 0x205F ||
         code == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::uint32_t code = 0;
    const std::size_t length = decode_utf8_at(text, begin, code);
    if (length == 0 || !is_unicode_white_space(code)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::uint32_t code = 0;
    const std::size_t length = decode_utf8_at(text, start, code);
    if (length == 0 || start + length != end || !is_unicode_white_space(code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quillmere::base::text
