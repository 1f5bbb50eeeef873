#pragma once

// Writes file-layout pages: the bytes a volume answers to one layout query.
// The stand-in device builds its answers with it, and tests start from a
// well-formed page before they damage one field.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace quillmere::platform::windows::file_layout {

inline constexpr std::size_t kLayoutPageHeaderBytes = 16;
inline constexpr std::size_t kLayoutEntryBytes = 40;
inline constexpr std::size_t kLayoutNameHeaderBytes = 24;
inline constexpr std::size_t kLayoutStreamHeaderBytes = 48;

inline constexpr std::uint32_t kLayoutAttributeDirectory = 0x10;
inline constexpr std::uint32_t kLayoutAttributeReparsePoint = 0x400;
inline constexpr std::uint32_t kLayoutAttributeOffline = 0x1000;
inline constexpr std::uint32_t kLayoutAttributeRecallOnOpen = 0x40000;
inline constexpr std::uint32_t kLayoutAttributeRecallOnDataAccess = 0x400000;
inline constexpr std::uint32_t kLayoutPlaceholderMask = 0x441000;

inline constexpr std::uint32_t kLayoutNamePrimary = 0x1;
inline constexpr std::uint32_t kLayoutNameDos = 0x2;
inline constexpr std::uint32_t kLayoutDataAttributeType = 0x80;

// A file reference: the record number in the low 48 bits, the sequence above.
[[nodiscard]] constexpr std::uint64_t layout_file_reference(std::uint64_t record, std::uint16_t sequence) {
  return (static_cast<std::uint64_t>(sequence) << 48) | (record & 0xFFFF'FFFF'FFFFull);
}

struct LayoutNameSpec {
  std::uint64_t parent = 0;
  std::u16string name;
  std::uint32_t flags = kLayoutNamePrimary;
};

struct LayoutStreamSpec {
  std::int64_t allocation_size = 0;
  std::int64_t end_of_file = 0;
  std::u16string identifier;
  std::uint32_t attribute_type = kLayoutDataAttributeType;
  std::uint32_t version = 1;
};

[[nodiscard]] inline LayoutStreamSpec layout_data_stream(std::int64_t allocated, std::int64_t logical) {
  LayoutStreamSpec stream;
  stream.allocation_size = allocated;
  stream.end_of_file = logical;
  return stream;
}
[[nodiscard]] inline LayoutStreamSpec layout_named_stream(std::u16string identifier, std::int64_t allocated = 0,
                                                          std::int64_t logical = 0) {
  LayoutStreamSpec stream = layout_data_stream(allocated, logical);
  stream.identifier = std::move(identifier);
  return stream;
}

struct LayoutEntryShape {
  std::uint64_t reference = 0;
  std::uint32_t attributes = 0;
  std::vector<LayoutNameSpec> names;
  std::vector<LayoutStreamSpec> streams;
  std::uint32_t version = 1;
};

// Where the parts of one written entry start, from the page start.
struct LayoutEntryOffsets {
  std::size_t start = 0;
  std::vector<std::size_t> names;
  std::vector<std::size_t> streams;
};

struct LayoutPage {
  std::vector<std::uint8_t> bytes;
  std::vector<LayoutEntryOffsets> entries;
};

// The bytes one entry takes: the entry, then its names, then its streams, each
// part 8-byte aligned.
[[nodiscard]] std::size_t layout_entry_size(const LayoutEntryShape& entry);

// Fills one page entry by entry, up to a capacity.
class LayoutPageWriter {
 public:
  explicit LayoutPageWriter(std::size_t capacity = SIZE_MAX);
  // False (and nothing written) when the entry would not fit; the first entry always fits.
  bool append(const LayoutEntryShape& entry);
  [[nodiscard]] std::size_t entry_count() const noexcept { return page_.entries.size(); }
  // The page with its header written and the last entry's next offset 0.
  [[nodiscard]] LayoutPage finish() &&;

 private:
  std::size_t capacity_;
  LayoutPage page_;
};

[[nodiscard]] LayoutPage write_layout_page(std::span<const LayoutEntryShape> entries);

}  // namespace quillmere::platform::windows::file_layout
