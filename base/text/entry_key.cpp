#include "base/text/entry_key.h"

#include "base/text/utf8_text.h"

namespace quillmere::base::text {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

void append_escaped_byte(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(kHexDigits[byte >> 4]);
  out.push_back(kHexDigits[byte & 0x0F]);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encode_entry_key(std::string_view native_path) {
  std::string out;
  out.reserve(native_path.size());
  std::size_t pos = 0;
  while (pos < native_path.size()) {
    const auto byte = static_cast<unsigned char>(native_path[pos]);
    if (byte == '%' || byte < 0x20 || byte == 0x7F) {
      append_escaped_byte(out, byte);
      ++pos;
      continue;
    }
    const std::size_t length = utf8_sequence_length(native_path, pos);
    if (length == 0) {
      append_escaped_byte(out, byte);
      ++pos;
      continue;
    }
    out.append(native_path.substr(pos, length));
    pos += length;
  }
  return out;
}

std::optional<std::string> decode_entry_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t pos = 0; pos < key.size(); ++pos) {
    if (key[pos] != '%') {
      out.push_back(key[pos]);
      continue;
    }
    if (pos + 2 >= key.size()) return std::nullopt;
    const int high = hex_value(key[pos + 1]);
    const int low = hex_value(key[pos + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    pos += 2;
  }
  // Only the form encode_entry_key writes is a key: one text per path.
  if (encode_entry_key(out) != key) return std::nullopt;
  return out;
}

}  // namespace quillmere::base::text
