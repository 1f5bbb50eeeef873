#include "core/shared/json/utf8.h"

namespace quillmere::core::shared::json {

std::size_t decode_utf8_at(std::string_view text, std::size_t pos, std::uint32_t& code) {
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
  if (pos + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint32_t continuation = byte(pos + i);
    if ((continuation & 0xC0) != 0x80) return 0;
    code = (code << 6) | (continuation & 0x3F);
  }
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool is_valid_utf8(std::string_view text) {
  std::uint32_t code = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t length = decode_utf8_at(text, pos, code);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

}  // namespace quillmere::core::shared::json
