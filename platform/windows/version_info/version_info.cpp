#include "platform/windows/version_info/version_info.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "platform/windows/path/utf16.h"

namespace quillmere::platform::windows::version_info {
namespace {

constexpr std::uint32_t kVersionResourceType = 16;
constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
// Resource directories deeper than the type, name and language levels are not followed.
constexpr std::uint32_t kHighBit = 0x80000000u;

using Bytes = std::span<const std::uint8_t>;

std::unexpected<VersionInfoError> failure(VersionInfoError::Kind kind, std::string message) {
  return std::unexpected(VersionInfoError{kind, std::move(message)});
}

std::uint16_t version_u16_at(Bytes data, std::size_t offset) {
  return static_cast<std::uint16_t>(data[offset] | (data[offset + 1] << 8));
}

std::uint32_t version_u32_at(Bytes data, std::size_t offset) {
  return static_cast<std::uint32_t>(version_u16_at(data, offset)) |
         (static_cast<std::uint32_t>(version_u16_at(data, offset + 2)) << 16);
}

// Reads `length` bytes at `offset` of the image; false when they are not all there.
using ReadAt = std::function<bool(std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& out)>;

struct Section {
  std::uint32_t virtual_address = 0;
  std::uint32_t virtual_size = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t raw_pointer = 0;
};

std::optional<std::uint64_t> rva_to_offset(const std::vector<Section>& sections, std::uint32_t rva,
                                           std::uint32_t length) {
  for (const Section& section : sections) {
    const std::uint64_t span = std::max(section.virtual_size, section.raw_size);
    if (rva < section.virtual_address || rva - section.virtual_address >= span) continue;
    const std::uint64_t inside = rva - section.virtual_address;
    if (inside + length > section.raw_size) return std::nullopt;
    return static_cast<std::uint64_t>(section.raw_pointer) + inside;
  }
  return std::nullopt;
}

struct DirectoryEntry {
  std::uint32_t name = 0;
  std::uint32_t offset = 0;
};

std::expected<std::vector<DirectoryEntry>, VersionInfoError> read_directory(const ReadAt& read, std::uint64_t root,
                                                                            std::uint32_t root_size,
                                                                            std::uint32_t offset) {
  std::vector<std::uint8_t> header;
  if (offset > root_size || root_size - offset < 16 || !read(root + offset, 16, header)) {
    return failure(VersionInfoError::Kind::Malformed, "resource directory is truncated");
  }
  const std::size_t count = static_cast<std::size_t>(version_u16_at(header, 12)) + version_u16_at(header, 14);
  std::vector<std::uint8_t> raw;
  if (root_size - offset - 16 < count * 8 || !read(root + offset + 16, count * 8, raw)) {
    return failure(VersionInfoError::Kind::Malformed, "resource directory entries are truncated");
  }
  std::vector<DirectoryEntry> entries(count);
  for (std::size_t i = 0; i < count; ++i) entries[i] = {version_u32_at(raw, 8 * i), version_u32_at(raw, 8 * i + 4)};
  return entries;
}

// The entry with the given numeric id, else the first one.
std::optional<DirectoryEntry> pick(const std::vector<DirectoryEntry>& entries, std::optional<std::uint32_t> id) {
  if (id) {
    for (const DirectoryEntry& entry : entries) {
      if (entry.name == *id) return entry;
    }
  }
  if (entries.empty()) return std::nullopt;
  return entries.front();
}

std::expected<std::vector<std::uint8_t>, VersionInfoError> extract(const ReadAt& read) {
  std::vector<std::uint8_t> dos;
  if (!read(0, 64, dos) || dos[0] != 'M' || dos[1] != 'Z') {
    return failure(VersionInfoError::Kind::NotAnImage, "not a PE image");
  }
  const std::uint64_t pe = version_u32_at(dos, 0x3C);
  std::vector<std::uint8_t> headers;
  if (!read(pe, 24, headers) || version_u32_at(headers, 0) != 0x00004550) {
    return failure(VersionInfoError::Kind::NotAnImage, "not a PE image");
  }
  const std::uint16_t section_count = version_u16_at(headers, 6);
  const std::uint16_t optional_size = version_u16_at(headers, 20);
  std::vector<std::uint8_t> optional;
  if (optional_size < 2 || !read(pe + 24, optional_size, optional)) {
    return failure(VersionInfoError::Kind::Malformed, "optional header is truncated");
  }
  std::size_t count_offset = 0;
  switch (version_u16_at(optional, 0)) {
    case 0x10B:
      count_offset = 92;
      break;
    case 0x20B:
      count_offset = 108;
      break;
    default:
      return failure(VersionInfoError::Kind::Malformed, "optional header has an unknown format");
  }
  const std::size_t resource_entry = count_offset + 4 + 2 * 8;
  if (optional.size() < resource_entry + 8 || version_u32_at(optional, count_offset) <= 2) {
    return failure(VersionInfoError::Kind::NoVersionResource, "image has no resources");
  }
  const std::uint32_t resource_rva = version_u32_at(optional, resource_entry);
  const std::uint32_t resource_size = version_u32_at(optional, resource_entry + 4);
  if (resource_rva == 0 || resource_size == 0) {
    return failure(VersionInfoError::Kind::NoVersionResource, "image has no resources");
  }

  std::vector<std::uint8_t> table;
  if (!read(pe + 24 + optional_size, static_cast<std::size_t>(section_count) * 40, table)) {
    return failure(VersionInfoError::Kind::Malformed, "section table is truncated");
  }
  std::vector<Section> sections(section_count);
  for (std::size_t i = 0; i < section_count; ++i) {
    const Bytes entry = Bytes(table).subspan(40 * i, 40);
    sections[i] = {version_u32_at(entry, 12), version_u32_at(entry, 8), version_u32_at(entry, 16),
                   version_u32_at(entry, 20)};
  }
  auto root = rva_to_offset(sections, resource_rva, 16);
  if (!root) return failure(VersionInfoError::Kind::Malformed, "resource directory lies outside every section");

  // Type, then name (the first version resource, id 1 preferred), then language (neutral preferred).
  std::uint32_t offset = 0;
  const std::optional<std::uint32_t> wanted[] = {kVersionResourceType, 1u, 0u};
  for (int level = 0; level < 3; ++level) {
    auto entries = read_directory(read, *root, resource_size, offset);
    if (!entries) return std::unexpected(entries.error());
    std::optional<DirectoryEntry> entry;
    if (level == 0) {
      for (const DirectoryEntry& candidate : *entries) {
        if (candidate.name == kVersionResourceType) entry = candidate;
      }
      if (!entry) return failure(VersionInfoError::Kind::NoVersionResource, "image has no version resource");
    } else {
      entry = pick(*entries, wanted[level]);
      if (!entry) return failure(VersionInfoError::Kind::NoVersionResource, "image has no version resource");
    }
    const bool directory = (entry->offset & kHighBit) != 0;
    if (directory != (level < 2)) return failure(VersionInfoError::Kind::Malformed, "resource directory is malformed");
    offset = entry->offset & ~kHighBit;
  }

  std::vector<std::uint8_t> data_entry;
  if (offset > resource_size || resource_size - offset < 16 || !read(*root + offset, 16, data_entry)) {
    return failure(VersionInfoError::Kind::Malformed, "resource data entry is truncated");
  }
  const std::uint32_t data_rva = version_u32_at(data_entry, 0);
  const std::uint32_t data_size = version_u32_at(data_entry, 4);
  if (data_size == 0 || data_size > kMaximumVersionResourceSize) {
    return failure(VersionInfoError::Kind::Malformed, "version resource size is out of range");
  }
  auto data_offset = rva_to_offset(sections, data_rva, data_size);
  std::vector<std::uint8_t> block;
  if (!data_offset || !read(*data_offset, data_size, block)) {
    return failure(VersionInfoError::Kind::Malformed, "version resource is truncated");
  }
  return block;
}

std::size_t align4(std::size_t offset) { return (offset + 3) & ~static_cast<std::size_t>(3); }

// One node of a version block: its key, its value and the range of its children.
struct Node {
  std::u16string key;
  std::size_t value_offset = 0;
  std::size_t value_bytes = 0;
  std::uint16_t value_length = 0;
  bool text = false;
  std::size_t children = 0;
  std::size_t end = 0;
};

std::optional<Node> read_node(Bytes block, std::size_t offset, std::size_t limit) {
  if (offset + 6 > limit) return std::nullopt;
  const std::uint16_t length = version_u16_at(block, offset);
  if (length < 6 || length > limit - offset) return std::nullopt;
  Node node;
  node.end = offset + length;
  node.value_length = version_u16_at(block, offset + 2);
  node.text = version_u16_at(block, offset + 4) == 1;
  std::size_t at = offset + 6;
  while (true) {
    if (at + 2 > node.end) return std::nullopt;
    const std::uint16_t unit = version_u16_at(block, at);
    at += 2;
    if (unit == 0) break;
    node.key.push_back(static_cast<char16_t>(unit));
  }
  node.value_offset = std::min(align4(at), node.end);
  const std::size_t wanted = node.text ? 2 * static_cast<std::size_t>(node.value_length) : node.value_length;
  node.value_bytes = std::min(wanted, node.end - node.value_offset);
  node.children = std::min(align4(node.value_offset + node.value_bytes), node.end);
  return node;
}

bool keys_equal(std::u16string_view key, std::string_view wanted) {
  const std::u16string wide = path::utf8_to_utf16(wanted);
  if (wide.size() != key.size()) return false;
  auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; };
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (fold(key[i]) != fold(wide[i])) return false;
  }
  return true;
}

bool is_space(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r') || c == 0xA0 || c == 0x3000; }

}  // namespace

std::expected<std::vector<std::uint8_t>, VersionInfoError> extract_version_resource(Bytes image) {
  return extract([image](std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& out) {
    if (offset > image.size() || length > image.size() - offset) return false;
    out.assign(image.begin() + static_cast<std::ptrdiff_t>(offset),
               image.begin() + static_cast<std::ptrdiff_t>(offset + length));
    return true;
  });
}

std::expected<std::vector<std::uint8_t>, VersionInfoError> read_version_resource(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    return failure(VersionInfoError::Kind::Io, "not a regular file: " + file.string());
  }
  const std::uint64_t size = std::filesystem::file_size(file, ec);
  std::ifstream in(file, std::ios::binary);
  if (ec || !in) return failure(VersionInfoError::Kind::Io, "cannot read " + file.string());
  return extract([&](std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& out) {
    if (offset > size || length > size - offset) return false;
    out.resize(length);
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length)));
  });
}

std::optional<VersionValue> query_version_value(Bytes block, std::string_view sub_block) {
  auto node = read_node(block, 0, block.size());
  if (!node) return std::nullopt;
  std::size_t start = 0;
  while (start < sub_block.size()) {
    if (sub_block[start] == '\\') {
      ++start;
      continue;
    }
    std::size_t stop = sub_block.find('\\', start);
    if (stop == std::string_view::npos) stop = sub_block.size();
    const std::string_view component = sub_block.substr(start, stop - start);
    start = stop;
    std::optional<Node> found;
    for (std::size_t child = node->children; child < node->end;) {
      auto next = read_node(block, child, node->end);
      if (!next) break;
      if (keys_equal(next->key, component)) {
        found = next;
        break;
      }
      child = align4(next->end);
    }
    if (!found) return std::nullopt;
    node = found;
  }
  VersionValue value;
  value.data = block.subspan(node->value_offset, node->value_bytes);
  value.text = node->text;
  value.length =
      node->text ? static_cast<std::uint32_t>(node->value_bytes / 2) : static_cast<std::uint32_t>(node->value_bytes);
  return value;
}

std::optional<FixedFileInfo> fixed_file_info(Bytes block) {
  auto value = query_version_value(block, "\\");
  if (!value || value->data.size() < 52 || version_u32_at(value->data, 0) != kFixedFileInfoSignature)
    return std::nullopt;
  auto version = [&](std::size_t offset) {
    return (static_cast<std::uint64_t>(version_u32_at(value->data, offset)) << 32) |
           version_u32_at(value->data, offset + 4);
  };
  FixedFileInfo info;
  info.file_version = version(8);
  info.product_version = version(16);
  info.file_flags = version_u32_at(value->data, 28) & version_u32_at(value->data, 24);
  info.file_os = version_u32_at(value->data, 32);
  info.file_type = version_u32_at(value->data, 36);
  return info;
}

std::string version_number_text(std::uint64_t version) {
  return fmt::format("{}.{}.{}.{}", (version >> 48) & 0xFFFF, (version >> 32) & 0xFFFF, (version >> 16) & 0xFFFF,
                     version & 0xFFFF);
}

Translation first_translation(Bytes block) {
  auto value = query_version_value(block, "\\VarFileInfo\\Translation");
  if (!value || value->data.size() < 4) return {};
  return Translation{version_u16_at(value->data, 0), version_u16_at(value->data, 2)};
}

std::optional<std::string> version_string(Bytes block, Translation translation, std::string_view name) {
  const std::string sub_block =
      fmt::format("\\StringFileInfo\\{:04x}{:04x}\\{}", translation.language, translation.code_page, name);
  auto value = query_version_value(block, sub_block);
  if (!value || value->length == 0) return std::nullopt;
  std::u16string units(value->length, u'\0');
  for (std::size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(version_u16_at(value->data, 2 * i));
  // The stored text ends at its terminator; a value written without one ends with the data.
  if (auto zero = units.find(u'\0'); zero != std::u16string::npos) units.resize(zero);
  std::size_t first = 0;
  std::size_t last = units.size();
  while (first < last && is_space(units[first])) ++first;
  while (last > first && is_space(units[last - 1])) --last;
  if (first == last) return std::nullopt;
  return path::utf16_to_utf8(std::u16string_view(units).substr(first, last - first));
}

VersionStrings read_version_strings(Bytes block) {
  const Translation translation = first_translation(block);
  return VersionStrings{
      version_string(block, translation, "ProductName"), version_string(block, translation, "FileDescription"),
      version_string(block, translation, "CompanyName"), version_string(block, translation, "ProductVersion"),
      version_string(block, translation, "FileVersion"),
  };
}

}  // namespace quillmere::platform::windows::version_info
