#pragma once

// Builds version blocks and small PE images around them byte by byte, for tests.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/windows/binary/little_endian_bytes.h"
#include "platform/windows/path/utf16.h"

namespace quillmere::platform::windows::version_info::test_bytes {

using binary::Bytes;
using binary::put16;
using binary::put32;
using binary::set16;
using binary::set32;

inline void pad4(Bytes& out) {
  while (out.size() % 4 != 0) out.push_back(0);
}

// One node: length, value length, type, key, value and children, each aligned on 4 bytes.
inline Bytes node(std::string_view key, const Bytes& value, bool text, std::uint32_t value_length,
                  const std::vector<Bytes>& children = {}) {
  Bytes out(6, 0);
  for (char16_t unit : path::utf8_to_utf16(key)) put16(out, unit);
  put16(out, 0);
  pad4(out);
  out.insert(out.end(), value.begin(), value.end());
  for (const Bytes& child : children) {
    pad4(out);
    out.insert(out.end(), child.begin(), child.end());
  }
  set16(out, 0, static_cast<std::uint32_t>(out.size()));
  set16(out, 2, value_length);
  set16(out, 4, text ? 1 : 0);
  return out;
}

inline Bytes text_node(std::string_view key, std::string_view text) {
  Bytes value;
  const std::u16string units = path::utf8_to_utf16(text);
  for (char16_t unit : units) put16(value, unit);
  put16(value, 0);
  return node(key, value, true, static_cast<std::uint32_t>(units.size() + 1));
}

struct VersionBlock {
  std::vector<std::pair<std::uint16_t, std::uint16_t>> translations = {{0x0409, 0x04B0}};
  // Tables of strings by "llllcccc" key.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> tables;
  std::uint64_t file_version = 0x0001000200030004ull;
  std::uint64_t product_version = 0x0001000200000000ull;

  [[nodiscard]] Bytes build() const {
    Bytes fixed;
    put32(fixed, 0xFEEF04BD);
    put32(fixed, 0x00010000);
    put32(fixed, static_cast<std::uint32_t>(file_version >> 32));
    put32(fixed, static_cast<std::uint32_t>(file_version));
    put32(fixed, static_cast<std::uint32_t>(product_version >> 32));
    put32(fixed, static_cast<std::uint32_t>(product_version));
    put32(fixed, 0x3F);
    put32(fixed, 0);
    put32(fixed, 0x40004);
    put32(fixed, 1);
    put32(fixed, 0);
    put32(fixed, 0);
    put32(fixed, 0);
    std::vector<Bytes> string_tables;
    for (const auto& [table_key, strings] : tables) {
      std::vector<Bytes> entries;
      for (const auto& [name, text] : strings) entries.push_back(text_node(name, text));
      string_tables.push_back(node(table_key, {}, true, 0, entries));
    }
    Bytes translation_value;
    for (const auto& [language, code_page] : translations) {
      put16(translation_value, language);
      put16(translation_value, code_page);
    }
    const Bytes var =
        node("Translation", translation_value, false, static_cast<std::uint32_t>(translation_value.size()));
    return node("VS_VERSION_INFO", fixed, false, 52,
                {node("StringFileInfo", {}, true, 0, string_tables), node("VarFileInfo", {}, true, 0, {var})});
  }
};

// A PE image with one ".rsrc" section holding one resource of `type` (16 is the version resource).
inline Bytes pe_image(const Bytes& resource, bool pe32_plus = true, std::uint32_t type = 16) {
  constexpr std::uint32_t kSectionRva = 0x1000;
  constexpr std::uint32_t kRawPointer = 0x200;
  Bytes section(0x58, 0);
  auto directory = [&](std::size_t at, std::uint32_t name, std::uint32_t offset) {
    set16(section, at + 14, 1);
    set32(section, at + 16, name);
    set32(section, at + 20, offset);
  };
  directory(0x00, type, 0x80000000u | 0x18);
  directory(0x18, 1, 0x80000000u | 0x30);
  directory(0x30, 0x0409, 0x48);
  set32(section, 0x48, kSectionRva + 0x58);
  set32(section, 0x4C, static_cast<std::uint32_t>(resource.size()));
  section.insert(section.end(), resource.begin(), resource.end());
  pad4(section);

  Bytes image(0x40, 0);
  image[0] = 'M';
  image[1] = 'Z';
  set32(image, 0x3C, 0x40);
  put32(image, 0x00004550);
  const std::uint32_t optional_size = pe32_plus ? 240 : 224;
  put16(image, pe32_plus ? 0x8664 : 0x14C);
  put16(image, 1);
  put32(image, 0);
  put32(image, 0);
  put32(image, 0);
  put16(image, optional_size);
  put16(image, 0x22);
  const std::size_t optional_at = image.size();
  image.resize(optional_at + optional_size, 0);
  set16(image, optional_at, pe32_plus ? 0x20B : 0x10B);
  const std::size_t count_at = optional_at + (pe32_plus ? 108 : 92);
  set32(image, count_at, 16);
  set32(image, count_at + 4 + 16, kSectionRva);
  set32(image, count_at + 4 + 20, static_cast<std::uint32_t>(section.size()));
  Bytes header(40, 0);
  const char name[] = ".rsrc";
  for (std::size_t i = 0; i < 5; ++i) header[i] = static_cast<std::uint8_t>(name[i]);
  set32(header, 8, static_cast<std::uint32_t>(section.size()));
  set32(header, 12, kSectionRva);
  set32(header, 16, static_cast<std::uint32_t>(section.size()));
  set32(header, 20, kRawPointer);
  image.insert(image.end(), header.begin(), header.end());
  image.resize(kRawPointer, 0);
  image.insert(image.end(), section.begin(), section.end());
  return image;
}

}  // namespace quillmere::platform::windows::version_info::test_bytes
