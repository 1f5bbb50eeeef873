#include "core/privacy/shell_items.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/text/utf8_text.h"
#include "platform/windows/api/registry_value.h"

namespace quillmere::core::privacy {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint8_t kRootFolder = 0x1F;
// The extension block of a folder or file entry that holds its long name.
constexpr std::uint32_t kFileEntryExtension = 0xBEEF0004;
// The computer's own root folder: the drives below it start the paths.
constexpr std::array<std::uint8_t, 16> kComputerFolder = {0xE0, 0x4F, 0xD0, 0x20, 0xEA, 0x3A, 0x69, 0x10,
                                                          0xA2, 0xD8, 0x08, 0x00, 0x2B, 0x30, 0x30, 0x9D};
// No name of a path part is longer (the system's limit on a name is 255 characters).
constexpr std::size_t kNameUnitLimit = 260;

std::uint16_t u16_at(Bytes data, std::size_t at) { return static_cast<std::uint16_t>(data[at] | (data[at + 1] << 8)); }

std::uint32_t u32_at(Bytes data, std::size_t at) {
  return static_cast<std::uint32_t>(u16_at(data, at)) | (static_cast<std::uint32_t>(u16_at(data, at + 2)) << 16);
}

// A name is one part of a path: never empty, no separator, no control character.
std::optional<std::string> sound_name(std::string name) {
  if (name.empty()) return std::nullopt;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '\\' || c == '/') return std::nullopt;
  }
  return name;
}

// UTF-16 code units from `at` up to their terminating zero, which must lie inside `data`.
std::optional<std::string> utf16_name_at(Bytes data, std::size_t at, std::size_t& end) {
  for (std::size_t units = 0; at + 2 * units + 1 < data.size() && units <= kNameUnitLimit; ++units) {
    if (u16_at(data, at + 2 * units) == 0) {
      end = at + 2 * units + 2;
      return sound_name(platform::windows::api::decode_registry_utf16(data.subspan(at, 2 * units)));
    }
  }
  return std::nullopt;
}

// 8-bit characters from `at` up to their terminating zero, which must lie inside `data`.
std::optional<std::string> narrow_name_at(Bytes data, std::size_t at, std::size_t& end) {
  for (std::size_t i = at; i < data.size() && i - at <= kNameUnitLimit; ++i) {
    if (data[i] == 0) {
      end = i + 1;
      const std::string_view text(reinterpret_cast<const char*>(data.data() + at), i - at);
      return sound_name(base::text::lossy_utf8(text));
    }
  }
  return std::nullopt;
}

std::string guid_text(Bytes guid) {
  std::array<char, 39> text{};
  std::snprintf(text.data(), text.size(), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", u32_at(guid, 0),
                u16_at(guid, 4), u16_at(guid, 6), guid[8], guid[9], guid[10], guid[11], guid[12], guid[13], guid[14],
                guid[15]);
  return std::string(text.data(), 38);
}

std::optional<std::string> root_folder_part(Bytes item) {
  if (item.size() < 20) return std::nullopt;
  const auto guid = item.subspan(4, 16);
  if (std::equal(guid.begin(), guid.end(), kComputerFolder.begin())) return std::string();
  return "::" + guid_text(guid);
}

// "C:\" and the like, a letter, a colon and a backslash, NUL-ended.
std::optional<std::string> drive_part(Bytes item) {
  if (item.size() < 6) return std::nullopt;
  char letter = static_cast<char>(item[3]);
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z' || item[4] != ':' || (item[5] != '\\' && item[5] != 0)) return std::nullopt;
  return std::string{letter, ':', '\\'};
}

// The long name of the entry's extension block, which begins at `at`; its layout grows with its version.
std::optional<std::string> long_name_at(Bytes item, std::size_t at) {
  if (at + 8 > item.size()) return std::nullopt;
  const std::size_t size = u16_at(item, at);
  const std::uint16_t version = u16_at(item, at + 2);
  if (size < 8 || at + size > item.size() || u32_at(item, at + 4) != kFileEntryExtension || version < 3) {
    return std::nullopt;
  }
  const auto block = item.subspan(at, size);
  std::size_t name = 8 + 4 + 4 + 2;     // times and an identifier
  if (version >= 7) name += 2 + 8 + 8;  // the file reference between its padding
  name += 2;                            // the size of the localized name
  if (version >= 9) name += 4;
  if (version >= 8) name += 4;
  if (name >= block.size()) return std::nullopt;
  std::size_t end = 0;
  return utf16_name_at(block, name, end);
}

std::optional<std::string> file_entry_part(Bytes item) {
  constexpr std::size_t kShortName = 14;
  if (item.size() <= kShortName) return std::nullopt;
  const bool wide = (item[2] & 0x04) != 0;
  std::size_t end = 0;
  auto short_name = wide ? utf16_name_at(item, kShortName, end) : narrow_name_at(item, kShortName, end);
  if (!short_name) return std::nullopt;
  if (end % 2 != 0) ++end;
  if (auto long_name = long_name_at(item, end)) return long_name;
  return short_name;
}

}  // namespace

std::optional<std::string> shell_item_path_part(std::span<const std::uint8_t> data) {
  if (data.size() < 3) return std::nullopt;
  const std::size_t size = u16_at(data, 0);
  if (size < 3 || size > data.size()) return std::nullopt;
  const auto item = data.first(size);
  const std::uint8_t type = item[2];
  if (type == kRootFolder) return root_folder_part(item);
  if ((type & 0x70) == 0x20) return drive_part(item);
  if ((type & 0x70) == 0x30) return file_entry_part(item);
  return std::nullopt;
}

std::string join_shell_path(std::string_view parent, std::string_view part) {
  if (parent.empty()) return std::string(part);
  if (parent.ends_with('\\')) return std::string(parent) + std::string(part);
  return std::string(parent) + "\\" + std::string(part);
}

}  // namespace quillmere::core::privacy
