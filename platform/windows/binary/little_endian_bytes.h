#pragma once

// Little-endian byte writers for tests that build Windows file formats
// (shortcuts, executables, version blocks) byte by byte.

#include <cstdint>
#include <vector>

namespace quillmere::platform::windows::binary {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& out, std::uint32_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

inline void put32(Bytes& out, std::uint32_t value) {
  put16(out, value & 0xFFFF);
  put16(out, value >> 16);
}

inline void set16(Bytes& out, std::size_t offset, std::uint32_t value) {
  out[offset] = static_cast<std::uint8_t>(value);
  out[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

inline void set32(Bytes& out, std::size_t offset, std::uint32_t value) {
  set16(out, offset, value & 0xFFFF);
  set16(out, offset + 2, value >> 16);
}

}  // namespace quillmere::platform::windows::binary
