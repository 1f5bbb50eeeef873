#pragma once

// Small PNG-shaped byte strings for the icon tests: the checks read the chunk layout, not the
// pixels, so a header chunk and an end chunk make a well-formed file.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::platform::file_icon::test_png {

inline void put_be32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

inline std::string chunk(std::string_view type, std::string_view data, std::uint32_t declared_length) {
  std::string out;
  put_be32(out, declared_length);
  out += type;
  out += data;
  out += std::string(4, '\0');  // CRC, never verified
  return out;
}

// A well-formed PNG whose optional text chunk makes it `padding` bytes longer (and distinct).
inline std::string png(std::size_t padding = 0) {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  out += chunk("IHDR", std::string(13, '\x01'), 13);
  if (padding >= 12) out += chunk("tEXt", std::string(padding - 12, 'p'), static_cast<std::uint32_t>(padding - 12));
  out += chunk("IEND", "", 0);
  return out;
}

}  // namespace quillmere::platform::file_icon::test_png
