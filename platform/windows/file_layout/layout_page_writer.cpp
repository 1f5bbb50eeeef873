#include "platform/windows/file_layout/layout_page_writer.h"

#include <cstring>

namespace quillmere::platform::windows::file_layout {
namespace {

std::size_t layout_align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

void layout_put(std::vector<std::uint8_t>& out, std::size_t offset, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void layout_put_text(std::vector<std::uint8_t>& out, std::size_t offset, const std::u16string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) layout_put(out, offset + 2 * i, text[i], 2);
}

std::size_t name_record_size(const LayoutNameSpec& name) {
  return layout_align8(kLayoutNameHeaderBytes + 2 * name.name.size());
}
std::size_t stream_record_size(const LayoutStreamSpec& stream) {
  return layout_align8(kLayoutStreamHeaderBytes + 2 * stream.identifier.size());
}

}  // namespace

std::size_t layout_entry_size(const LayoutEntryShape& entry) {
  std::size_t size = kLayoutEntryBytes;
  for (const auto& name : entry.names) size += name_record_size(name);
  for (const auto& stream : entry.streams) size += stream_record_size(stream);
  return size;
}

LayoutPageWriter::LayoutPageWriter(std::size_t capacity) : capacity_(capacity) {
  page_.bytes.assign(kLayoutPageHeaderBytes, 0);
}

bool LayoutPageWriter::append(const LayoutEntryShape& entry) {
  const std::size_t size = layout_entry_size(entry);
  const std::size_t start = page_.bytes.size();
  if (!page_.entries.empty() && (start > capacity_ || size > capacity_ - start)) return false;
  auto& out = page_.bytes;
  out.resize(start + size, 0);
  LayoutEntryOffsets offsets;
  offsets.start = start;
  layout_put(out, start + 0, entry.version, 4);
  layout_put(out, start + 4, size, 4);  // cleared for the last entry by finish()
  layout_put(out, start + 12, entry.attributes, 4);
  layout_put(out, start + 16, entry.reference, 8);
  std::size_t at = start + kLayoutEntryBytes;
  if (!entry.names.empty()) layout_put(out, start + 24, at - start, 4);
  for (std::size_t i = 0; i < entry.names.size(); ++i) {
    const auto& name = entry.names[i];
    offsets.names.push_back(at);
    const std::size_t record = name_record_size(name);
    if (i + 1 < entry.names.size()) layout_put(out, at + 0, record, 4);
    layout_put(out, at + 4, name.flags, 4);
    layout_put(out, at + 8, name.parent, 8);
    layout_put(out, at + 16, 2 * name.name.size(), 4);
    layout_put_text(out, at + kLayoutNameHeaderBytes, name.name);
    at += record;
  }
  if (!entry.streams.empty()) layout_put(out, start + 28, at - start, 4);
  for (std::size_t i = 0; i < entry.streams.size(); ++i) {
    const auto& stream = entry.streams[i];
    offsets.streams.push_back(at);
    const std::size_t record = stream_record_size(stream);
    layout_put(out, at + 0, stream.version, 4);
    if (i + 1 < entry.streams.size()) layout_put(out, at + 4, record, 4);
    layout_put(out, at + 16, static_cast<std::uint64_t>(stream.allocation_size), 8);
    layout_put(out, at + 24, static_cast<std::uint64_t>(stream.end_of_file), 8);
    layout_put(out, at + 36, stream.attribute_type, 4);
    layout_put(out, at + 44, 2 * stream.identifier.size(), 4);
    layout_put_text(out, at + kLayoutStreamHeaderBytes, stream.identifier);
    at += record;
  }
  page_.entries.push_back(std::move(offsets));
  return true;
}

LayoutPage LayoutPageWriter::finish() && {
  layout_put(page_.bytes, 0, page_.entries.size(), 4);
  layout_put(page_.bytes, 4, kLayoutPageHeaderBytes, 4);
  if (!page_.entries.empty()) layout_put(page_.bytes, page_.entries.back().start + 4, 0, 4);
  return std::move(page_);
}

LayoutPage write_layout_page(std::span<const LayoutEntryShape> entries) {
  LayoutPageWriter writer;
  for (const auto& entry : entries) writer.append(entry);
  return std::move(writer).finish();
}

}  // namespace quillmere::platform::windows::file_layout
