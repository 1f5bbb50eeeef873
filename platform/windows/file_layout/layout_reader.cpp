#include "platform/windows/file_layout/layout_reader.h"

#include <array>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "platform/windows/file_layout/layout_page_writer.h"

namespace quillmere::platform::windows::file_layout {
namespace {

using base::numeric::saturating_add;

constexpr std::uint64_t kReservedRecordCount = 24;
constexpr std::uint64_t kRecordNumberMask = 0xFFFF'FFFF'FFFFull;

std::unexpected<FileLayoutInvalid> layout_invalid(std::string text) {
  return std::unexpected(FileLayoutInvalid{std::move(text)});
}

std::uint32_t layout_u32(std::span<const std::uint8_t> page, std::size_t at) {
  return static_cast<std::uint32_t>(page[at]) | (static_cast<std::uint32_t>(page[at + 1]) << 8) |
         (static_cast<std::uint32_t>(page[at + 2]) << 16) | (static_cast<std::uint32_t>(page[at + 3]) << 24);
}
std::uint64_t layout_u64(std::span<const std::uint8_t> page, std::size_t at) {
  return static_cast<std::uint64_t>(layout_u32(page, at)) |
         (static_cast<std::uint64_t>(layout_u32(page, at + 4)) << 32);
}

// a + b, or nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> layout_checked_add(std::uint64_t a, std::uint64_t b) {
  if (b > std::numeric_limits<std::uint64_t>::max() - a) return std::nullopt;
  return a + b;
}

bool is_reserved_record(std::uint64_t reference) { return (reference & kRecordNumberMask) < kReservedRecordCount; }

struct UnnamedDataStream {
  std::uint64_t end_of_file = 0;
  std::uint64_t allocation_size = 0;
};

// The unnamed data stream of a file entry, if it has one.
std::expected<std::optional<UnnamedDataStream>, FileLayoutInvalid> walk_layout_streams(
    std::span<const std::uint8_t> page, std::size_t entry_start, std::size_t entry_end, std::uint32_t first_offset,
    std::uint32_t stream_limit) {
  if (first_offset == 0) return std::nullopt;
  if (first_offset < kLayoutEntryBytes) return layout_invalid("layout_stream_offset_overlaps_entry");
  auto position = layout_checked_add(entry_start, first_offset);
  if (!position) return layout_invalid("layout_offset_overflow");
  if (*position >= entry_end) return layout_invalid("layout_offset_out_of_bounds");
  std::uint64_t at = *position;
  for (std::uint32_t visited = 0; visited < stream_limit; ++visited) {
    if (entry_end - at < kLayoutStreamHeaderBytes) return layout_invalid("layout_stream_truncated");
    const std::uint32_t version = layout_u32(page, at);
    if (version != 1) return layout_invalid("unsupported_stream_layout_version:" + std::to_string(version));
    const std::uint32_t next = layout_u32(page, at + 4);
    const std::uint32_t type = layout_u32(page, at + 36);
    const std::uint32_t identifier_length = layout_u32(page, at + 44);
    if (identifier_length > std::numeric_limits<std::uint32_t>::max() - kLayoutStreamHeaderBytes) {
      return layout_invalid("layout_stream_overflow");
    }
    const std::uint32_t record_size = static_cast<std::uint32_t>(kLayoutStreamHeaderBytes) + identifier_length;
    if (identifier_length % 2 != 0 || entry_end - at < record_size) {
      return layout_invalid("layout_stream_identifier_invalid");
    }
    if (type == kLayoutDataAttributeType && identifier_length == 0) {
      const auto allocation = static_cast<std::int64_t>(layout_u64(page, at + 16));
      const auto end_of_file = static_cast<std::int64_t>(layout_u64(page, at + 24));
      if (allocation < 0 || end_of_file < 0) return layout_invalid("layout_stream_negative_size");
      return UnnamedDataStream{static_cast<std::uint64_t>(end_of_file), static_cast<std::uint64_t>(allocation)};
    }
    if (next == 0) return std::nullopt;
    if (next < record_size) return layout_invalid("layout_next_stream_offset_overlaps_entry");
    const auto following = layout_checked_add(at, next);
    if (!following) return layout_invalid("layout_offset_overflow");
    if (*following >= entry_end) return layout_invalid("layout_offset_out_of_bounds");
    at = *following;
  }
  return layout_invalid("layout_stream_chain_limit_exceeded");
}

FileLayoutDirectoryKind directory_kind(std::uint64_t reference, std::uint32_t attributes) {
  if (is_reserved_record(reference)) return FileLayoutDirectoryKind::SystemRecord;
  if ((attributes & kLayoutAttributeReparsePoint) != 0) return FileLayoutDirectoryKind::ReparsePoint;
  if ((attributes & kLayoutPlaceholderMask) != 0) return FileLayoutDirectoryKind::RemotePlaceholder;
  return FileLayoutDirectoryKind::Normal;
}

std::expected<void, FileLayoutInvalid> add_checked(std::uint64_t& total, std::uint64_t value, const char* text) {
  const auto sum = layout_checked_add(total, value);
  if (!sum) return layout_invalid(text);
  total = *sum;
  return {};
}

std::expected<void, FileLayoutInvalid> read_directory_entry(std::span<const std::uint8_t> page, std::size_t start,
                                                            std::size_t end, const FileLayoutLimits& limits,
                                                            FileLayoutRecords& records) {
  const std::uint32_t attributes = layout_u32(page, start + 12);
  const std::uint64_t reference = layout_u64(page, start + 16);
  if ((attributes & kLayoutPlaceholderMask) != 0) {
    records.placeholder_directories = saturating_add(records.placeholder_directories, 1);
  }
  auto names = parse_layout_name_chain(page, end, start, layout_u32(page, start + 24), limits.names_per_entry);
  if (!names) return std::unexpected(std::move(names.error()));
  if (names->empty() || records.directories.contains(reference)) return {};
  if (records.directories.size() >= limits.directories) return layout_invalid("directory_record_limit_exceeded");
  auto& first = names->front();
  records.directories.emplace(
      reference, FileLayoutDirectoryRecord{std::move(first.name), first.parent, directory_kind(reference, attributes)});
  return {};
}

std::expected<void, FileLayoutInvalid> read_file_entry(std::span<const std::uint8_t> page, std::size_t start,
                                                       std::size_t end, std::uint64_t minimum, FileLayoutReadMode mode,
                                                       CandidateSizeMetric metric, const FileLayoutLimits& limits,
                                                       FileLayoutRecords& records) {
  const std::uint32_t attributes = layout_u32(page, start + 12);
  const std::uint64_t reference = layout_u64(page, start + 16);
  const auto stream = walk_layout_streams(page, start, end, layout_u32(page, start + 28), limits.streams_per_entry);
  if (!stream) return std::unexpected(std::move(stream.error()));
  const bool placeholder = (attributes & kLayoutPlaceholderMask) != 0;
  const bool reparse = (attributes & kLayoutAttributeReparsePoint) != 0;
  if (placeholder) records.placeholder_files = saturating_add(records.placeholder_files, 1);
  if (is_reserved_record(reference)) return {};

  const bool qualifies =
      !reparse && !placeholder && stream->has_value() &&
      (metric == CandidateSizeMetric::Allocated ? (*stream)->allocation_size : (*stream)->end_of_file) >= minimum;
  if (mode == FileLayoutReadMode::Candidates && !qualifies && !reparse && !placeholder) return {};
  auto names = parse_layout_name_chain(page, end, start, layout_u32(page, start + 24), limits.names_per_entry);
  if (!names) return std::unexpected(std::move(names.error()));
  if (names->empty()) return {};
  if (mode == FileLayoutReadMode::Candidates && !qualifies) {
    for (const auto& name : *names) {
      auto slot = records.unmeasured_names.find(name.parent);
      if (slot == records.unmeasured_names.end()) {
        if (records.unmeasured_names.size() >= limits.direct_parents) {
          return layout_invalid("unmeasured_parent_record_limit_exceeded");
        }
        slot = records.unmeasured_names.emplace(name.parent, 0).first;
      }
      slot->second = saturating_add(slot->second, 1);
    }
    return {};
  }

  if (mode == FileLayoutReadMode::Analysis) {
    for (const auto& name : *names) {
      auto slot = records.direct_totals.find(name.parent);
      if (slot == records.direct_totals.end()) {
        if (records.direct_totals.size() >= limits.direct_parents) {
          return layout_invalid("direct_parent_record_limit_exceeded");
        }
        slot = records.direct_totals.emplace(name.parent, DirectoryTotals{}).first;
      }
      DirectoryTotals& totals = slot->second;
      if (reparse || placeholder) {
        if (auto added = add_checked(totals.skipped_count, 1, "directory_skipped_count_overflow"); !added) return added;
        continue;
      }
      const UnnamedDataStream data = stream->value_or(UnnamedDataStream{});
      if (auto added = add_checked(totals.logical_bytes, data.end_of_file, "directory_bytes_overflow"); !added) {
        return added;
      }
      if (auto added = add_checked(totals.allocated_bytes, data.allocation_size, "directory_allocation_overflow");
          !added) {
        return added;
      }
      if (auto added = add_checked(totals.file_count, 1, "directory_file_count_overflow"); !added) return added;
    }
  }
  if (!qualifies) return {};
  if (records.candidates.size() >= limits.candidates) return layout_invalid("candidate_record_limit_exceeded");
  const auto paths = layout_checked_add(records.candidate_path_count, names->size());
  if (!paths) return layout_invalid("candidate_path_count_overflow");
  if (*paths > limits.candidate_paths) return layout_invalid("candidate_path_limit_exceeded");
  records.candidate_path_count = *paths;
  records.candidates.push_back(std::move(*names));
  return {};
}

void encode_query_input(std::array<std::uint8_t, kQueryFileLayoutInputBytes>& input, std::uint32_t flags) {
  input.fill(0);
  for (std::size_t i = 0; i < 4; ++i) input[4 + i] = static_cast<std::uint8_t>(flags >> (8 * i));
}

}  // namespace

std::string layout_name_to_text(std::u16string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    std::uint32_t cp = name[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (name[i + 1] - 0xDC00);
      ++i;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      // Lone surrogates take this form too, so the conversion loses nothing.
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::optional<std::u16string> layout_name_from_text(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const auto continuation = [&](std::size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
  std::optional<char16_t> pending_lead;  // a lone lead surrogate followed by a trail would not read back alike
  while (i < text.size()) {
    const std::uint8_t b = byte(i);
    std::uint32_t cp = 0;
    std::size_t length = 0;
    if (b < 0x80) {
      cp = b, length = 1;
    } else if ((b & 0xE0) == 0xC0 && continuation(i + 1)) {
      cp = ((b & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu), length = 2;
      if (cp < 0x80) return std::nullopt;
    } else if ((b & 0xF0) == 0xE0 && continuation(i + 1) && continuation(i + 2)) {
      cp = ((b & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu), length = 3;
      if (cp < 0x800) return std::nullopt;
    } else if ((b & 0xF8) == 0xF0 && continuation(i + 1) && continuation(i + 2) && continuation(i + 3)) {
      cp = ((b & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) | (byte(i + 3) & 0x3Fu);
      length = 4;
      if (cp < 0x10000 || cp > 0x10FFFF) return std::nullopt;
    } else {
      return std::nullopt;
    }
    const bool trail = cp >= 0xDC00 && cp <= 0xDFFF;
    if (trail && pending_lead) return std::nullopt;
    pending_lead.reset();
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
      if (cp >= 0xD800 && cp <= 0xDBFF) pending_lead = static_cast<char16_t>(cp);
    }
    i += length;
  }
  return out;
}

bool is_single_layout_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("\\/") != std::string_view::npos) return false;
  // "C:" and "C:name" start with a drive.
  const auto letter = static_cast<unsigned char>(name[0]);
  if (name.size() >= 2 && name[1] == ':' && ((letter | 0x20) >= 'a' && (letter | 0x20) <= 'z')) return false;
  return true;
}

std::expected<std::vector<FileLayoutNameEntry>, FileLayoutInvalid> parse_layout_name_chain(
    std::span<const std::uint8_t> page, std::size_t entry_end, std::size_t entry_start, std::uint32_t first_name_offset,
    std::uint32_t name_limit) {
  std::vector<FileLayoutNameEntry> names;
  if (first_name_offset == 0) return names;
  if (first_name_offset < kLayoutEntryBytes) return layout_invalid("layout_name_offset_overlaps_entry");
  const auto position = layout_checked_add(entry_start, first_name_offset);
  if (!position) return layout_invalid("layout_offset_overflow");
  if (*position >= entry_end) return layout_invalid("layout_offset_out_of_bounds");
  std::uint64_t at = *position;
  for (std::uint32_t visited = 0;; ++visited) {
    if (visited >= name_limit) return layout_invalid("layout_name_chain_limit_exceeded");
    if (entry_end - at < kLayoutNameHeaderBytes) return layout_invalid("layout_name_truncated");
    const std::uint32_t next = layout_u32(page, at);
    const std::uint32_t flags = layout_u32(page, at + 4);
    const std::uint64_t parent = layout_u64(page, at + 8);
    const std::uint32_t length = layout_u32(page, at + 16);
    if (length % 2 != 0 || entry_end - at - kLayoutNameHeaderBytes < length)
      return layout_invalid("layout_name_invalid");
    std::u16string units(length / 2, u'\0');
    for (std::size_t k = 0; k < units.size(); ++k) {
      const std::size_t byte_at = at + kLayoutNameHeaderBytes + 2 * k;
      units[k] = static_cast<char16_t>(page[byte_at] | (page[byte_at + 1] << 8));
      if (units[k] == 0) return layout_invalid("layout_name_invalid");
    }
    const bool dos_only = (flags & (kLayoutNamePrimary | kLayoutNameDos)) == kLayoutNameDos;
    if (!dos_only && units != u"." && units != u"..") {
      std::string text = layout_name_to_text(units);
      if (!is_single_layout_component(text)) return layout_invalid("layout_name_is_not_a_component");
      names.push_back({std::move(text), parent});
    }
    if (next == 0) return names;
    if (next < std::uint64_t{length} + kLayoutNameHeaderBytes) {
      return layout_invalid("layout_next_name_offset_overlaps_entry");
    }
    const auto following = layout_checked_add(at, next);
    if (!following) return layout_invalid("layout_offset_overflow");
    if (*following >= entry_end) return layout_invalid("layout_offset_out_of_bounds");
    at = *following;
  }
}

std::expected<void, FileLayoutError> parse_layout_page(std::span<const std::uint8_t> page,
                                                       std::uint64_t minimum_candidate_size, FileLayoutReadMode mode,
                                                       CandidateSizeMetric metric,
                                                       const LayoutCancellationCheck& is_cancelled,
                                                       const FileLayoutLimits& limits, FileLayoutRecords& records) {
  const auto invalid = [](const char* text) { return std::unexpected(FileLayoutError(FileLayoutInvalid{text})); };
  const auto pass_on = [](FileLayoutInvalid error) { return std::unexpected(FileLayoutError(std::move(error))); };
  const std::uint64_t returned = page.size();
  if (returned < kLayoutPageHeaderBytes) return invalid("layout_header_truncated");
  const std::uint32_t count = layout_u32(page, 0);
  const std::uint32_t first = layout_u32(page, 4);
  if (count == 0) return invalid("layout_page_has_no_entries");
  if (first < kLayoutPageHeaderBytes) return invalid("layout_first_file_offset_overlaps_header");
  std::uint64_t at = first;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (is_cancelled && is_cancelled()) return std::unexpected(FileLayoutError(FileLayoutCancelled{}));
    if (records.entries >= limits.entries) return invalid("layout_entry_limit_exceeded");
    if (at > returned || returned - at < kLayoutEntryBytes) return invalid("layout_entry_truncated");
    const std::uint32_t version = layout_u32(page, at);
    if (version != 1) return pass_on(FileLayoutInvalid{"unsupported_layout_version:" + std::to_string(version)});
    const std::uint32_t next = layout_u32(page, at + 4);
    std::uint64_t end = returned;
    if (i + 1 == count) {
      if (next != 0) return invalid("layout_last_entry_has_next_offset");
    } else {
      if (next == 0) return invalid("layout_entry_chain_ended_early");
      if (next < kLayoutEntryBytes) return invalid("layout_next_file_offset_overlaps_entry");
      const auto following = layout_checked_add(at, next);
      if (!following) return invalid("layout_offset_overflow");
      if (*following >= returned) return invalid("layout_offset_out_of_bounds");
      end = *following;
    }
    const bool directory = (layout_u32(page, at + 12) & kLayoutAttributeDirectory) != 0;
    auto read = directory ? read_directory_entry(page, at, end, limits, records)
                          : read_file_entry(page, at, end, minimum_candidate_size, mode, metric, limits, records);
    if (!read) return pass_on(std::move(read.error()));
    records.entries = saturating_add(records.entries, 1);
    at = end;
  }
  return {};
}

std::expected<FileLayoutRecords, FileLayoutError> read_file_layout_records(
    FileLayoutDevice& device, std::uint64_t minimum_candidate_size, FileLayoutReadMode mode, CandidateSizeMetric metric,
    const LayoutCancellationCheck& is_cancelled, const FileLayoutLimits& limits) {
  // One zeroed, 8-byte aligned buffer for every page of the read. calloc hands
  // out fresh pages that are already zero, so only the bytes a page fills are
  // ever touched; clearing all 8 MiB by hand would fault in every page each read.
  const std::unique_ptr<void, decltype(&std::free)> storage(std::calloc(1, kLayoutOutputBufferBytes), &std::free);
  if (!storage) throw std::bad_alloc();
  const std::span<std::uint8_t> buffer(static_cast<std::uint8_t*>(storage.get()), kLayoutOutputBufferBytes);
  std::array<std::uint8_t, kQueryFileLayoutInputBytes> input{};
  encode_query_input(input, kQueryLayoutFirstFlags);
  FileLayoutRecords records;
  for (;;) {
    if (is_cancelled && is_cancelled()) return std::unexpected(FileLayoutCancelled{});
    const auto answered = device.query_file_layout(input, buffer);
    if (!answered) {
      if (answered.error() == kErrorHandleEof) break;
      return std::unexpected(FileLayoutInvalid{"query_file_layout:" + std::to_string(answered.error())});
    }
    if (*answered == 0) return std::unexpected(FileLayoutInvalid{"query_file_layout_empty_page"});
    if (*answered > kLayoutOutputBufferBytes) {
      return std::unexpected(FileLayoutInvalid{"query_file_layout_output_out_of_bounds"});
    }
    records.pages = saturating_add(records.pages, 1);
    records.returned_bytes = saturating_add(records.returned_bytes, std::uint64_t{*answered});
    auto parsed =
        parse_layout_page(buffer.first(*answered), minimum_candidate_size, mode, metric, is_cancelled, limits, records);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    encode_query_input(input, kQueryLayoutNextFlags);
  }
  if (records.placeholder_files != 0 || records.placeholder_directories != 0) {
    base::log::write(base::log::Level::Info, kFileLayoutParserTarget,
                     std::string("windows_file_layout_remote_placeholders_skipped mode=") +
                         (mode == FileLayoutReadMode::Analysis ? "analysis" : "candidates") +
                         " file_count=" + std::to_string(records.placeholder_files) +
                         " directory_count=" + std::to_string(records.placeholder_directories) + " total_count=" +
                         std::to_string(saturating_add(records.placeholder_files, records.placeholder_directories)));
  }
  return records;
}

}  // namespace quillmere::platform::windows::file_layout
