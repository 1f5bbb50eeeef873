#include "core/storage/duplicates/duplicate_scan_table.h"

#include "core/storage/duplicates/duplicate_records.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

namespace quillmere::core::storage::duplicates {

static_assert(sizeof(DuplicateScanTable::File) == 48, "a listed file stays 48 bytes");

std::uint32_t DuplicateScanTable::add_folder(std::string path, std::uint32_t root_index) {
  folders_.push_back({std::move(path), 0, root_index});
  return static_cast<std::uint32_t>(folders_.size() - 1);
}

std::expected<std::uint32_t, std::string> DuplicateScanTable::add_file(std::uint32_t folder, std::string_view name,
                                                                       const FileFacts& facts) {
  if (name.size() > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(std::string("a file name is too long for the duplicate-file scan"));
  }
  if (file_count_ >= std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string("the duplicate-file scan lists too many files"));
  }
  if (name_chunk_used_ + name.size() > kNameChunkBytes) {
    if ((name_chunks_.size() + 1) * kNameChunkBytes > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(std::string("the duplicate-file scan lists too many file names"));
    }
    name_chunks_.push_back(std::make_unique_for_overwrite<char[]>(kNameChunkBytes));
    name_chunk_used_ = 0;
  }
  std::uint16_t device = 0;
  const auto known = std::find(devices_.rbegin(), devices_.rend(), facts.device);
  if (known != devices_.rend()) {
    device = static_cast<std::uint16_t>(devices_.rend() - known - 1);
  } else {
    // The walk stays on each root's file system, so a scan meets about one device per root.
    if (devices_.size() > std::numeric_limits<std::uint16_t>::max()) {
      return std::unexpected(std::string("the duplicate-file scan spans too many devices"));
    }
    devices_.push_back(facts.device);
    device = static_cast<std::uint16_t>(devices_.size() - 1);
  }
  std::memcpy(name_chunks_.back().get() + name_chunk_used_, name.data(), name.size());
  const auto offset = static_cast<std::uint32_t>((name_chunks_.size() - 1) * kNameChunkBytes + name_chunk_used_);
  name_chunk_used_ += name.size();
  constexpr std::uint64_t kBlock = 512;
  constexpr std::uint32_t kUnusual = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t blocks = kUnusual;
  if (facts.allocated_bytes % kBlock == 0 && facts.allocated_bytes / kBlock < kUnusual) {
    blocks = static_cast<std::uint32_t>(facts.allocated_bytes / kBlock);
  } else {
    unusual_allocations_.emplace_back(static_cast<std::uint32_t>(file_count_), facts.allocated_bytes);
  }
  if (file_count_ % kFilesPerChunk == 0) chunks_.push_back(std::make_unique<File[]>(kFilesPerChunk));
  chunks_.back()[file_count_ % kFilesPerChunk] = File{facts.size,
                                                      facts.modified_ns,
                                                      facts.changed_ns,
                                                      facts.inode,
                                                      blocks,
                                                      folder,
                                                      offset,
                                                      static_cast<std::uint16_t>(name.size()),
                                                      device};
  return static_cast<std::uint32_t>(file_count_++);
}

std::uint32_t DuplicateScanTable::add_folder_item(const FolderItem& item) {
  folder_items_.push_back(item);
  return static_cast<std::uint32_t>(folder_items_.size() - 1);
}

std::uint64_t DuplicateScanTable::file_allocated_bytes(std::uint32_t index) const {
  const std::uint32_t blocks = file(index).allocated_blocks;
  if (blocks != std::numeric_limits<std::uint32_t>::max()) return std::uint64_t{blocks} * 512;
  const auto it = std::lower_bound(unusual_allocations_.begin(), unusual_allocations_.end(),
                                   std::pair<std::uint32_t, std::uint64_t>{index, 0});
  return it != unusual_allocations_.end() && it->first == index ? it->second : 0;
}

std::string_view DuplicateScanTable::file_name(std::uint32_t index) const {
  const File& f = file(index);
  return {name_chunks_[f.name_offset / kNameChunkBytes].get() + f.name_offset % kNameChunkBytes, f.name_length};
}

void DuplicateScanTable::append_file_path(std::uint32_t index, std::string& out) const {
  const std::string& folder = folders_[file(index).folder].path;
  out += folder;
  if (folder.empty() || folder.back() != '/') out += '/';
  out += file_name(index);
}

std::string DuplicateScanTable::file_path(std::uint32_t index) const {
  std::string path;
  append_file_path(index, path);
  return path;
}

int DuplicateScanTable::compare_file_paths(std::uint32_t a, std::uint32_t b) const {
  const File& fa = file(a);
  const File& fb = file(b);
  if (fa.folder == fb.folder) return file_name(a).compare(file_name(b));
  // Folders that part before either ends order their files alike.
  const std::string& folder_a = folders_[fa.folder].path;
  const std::string& folder_b = folders_[fb.folder].path;
  const std::size_t common = std::min(folder_a.size(), folder_b.size());
  if (const int order = std::memcmp(folder_a.data(), folder_b.data(), common); order != 0) return order < 0 ? -1 : 1;
  // Compares folder + "/" + name piecewise, as the joined paths would compare.
  const auto pieces = [&](std::uint32_t index, const File& f) {
    const std::string& folder = folders_[f.folder].path;
    const bool slash = folder.empty() || folder.back() != '/';
    return std::array<std::string_view, 3>{folder, slash ? std::string_view("/") : std::string_view(),
                                           file_name(index)};
  };
  const auto pa = pieces(a, fa);
  const auto pb = pieces(b, fb);
  std::size_t ia = 0, oa = 0, ib = 0, ob = 0;
  for (;;) {
    while (ia < 3 && oa == pa[ia].size()) ++ia, oa = 0;
    while (ib < 3 && ob == pb[ib].size()) ++ib, ob = 0;
    if (ia == 3 || ib == 3) return ia == 3 ? (ib == 3 ? 0 : -1) : 1;
    const auto ca = static_cast<unsigned char>(pa[ia][oa]);
    const auto cb = static_cast<unsigned char>(pb[ib][ob]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++oa;
    ++ob;
  }
}

}  // namespace quillmere::core::storage::duplicates

// --- results over the table ------------------------------------------------------

namespace quillmere::core::storage::duplicates {
namespace {

std::optional<std::uint64_t> duplicate_table_modified_ms(std::int64_t modified_ns) {
  if (modified_ns < 0) return std::nullopt;
  return static_cast<std::uint64_t>(modified_ns / 1'000'000);
}

}  // namespace

DuplicateFileEntry DuplicateScanResult::entry(const DuplicateGroupRecord& group, const DuplicateItemRef& ref) const {
  DuplicateFileEntry e;
  e.delete_policy = ref.delete_policy;
  if (group.kind == DuplicateGroupKind::directory) {
    const auto& item = table->folder_item(ref.item);
    e.native_path = table->folder(item.folder).path;
    e.bytes = item.bytes;
    e.allocated_bytes = item.allocated_bytes;
    if (item.measured) {
      e.modified_ns = item.modified_ns;
      e.modified_at_ms = duplicate_table_modified_ms(item.modified_ns);
      e.device = item.device;
      e.inode = item.inode;
    }
    return e;
  }
  const auto& file = table->file(ref.item);
  e.native_path = table->file_path(ref.item);
  e.bytes = file.size;
  e.allocated_bytes = table->file_allocated_bytes(ref.item);
  e.modified_ns = file.modified_ns;
  e.changed_ns = file.changed_ns;
  e.modified_at_ms = duplicate_table_modified_ms(file.modified_ns);
  e.device = table->file_device(ref.item);
  e.inode = file.inode;
  return e;
}

std::string DuplicateScanResult::entry_path(const DuplicateGroupRecord& group, const DuplicateItemRef& ref) const {
  if (group.kind == DuplicateGroupKind::directory) return table->folder(table->folder_item(ref.item).folder).path;
  return table->file_path(ref.item);
}

std::uint64_t DuplicateScanResult::entry_allocated_bytes(const DuplicateGroupRecord& group,
                                                         const DuplicateItemRef& ref) const {
  if (group.kind == DuplicateGroupKind::directory) return table->folder_item(ref.item).allocated_bytes;
  return table->file_allocated_bytes(ref.item);
}

DuplicateFileGroup DuplicateScanResult::group(std::size_t index) const {
  const DuplicateGroupRecord& record = groups[index];
  DuplicateFileGroup out{
      record.id, record.hash, record.kind, record.bytes_per_file, record.file_count_per_entry, record.reclaimable_bytes,
      {}};
  out.entries.reserve(record.entries.size());
  for (const auto& ref : record.entries) out.entries.push_back(entry(record, ref));
  return out;
}

}  // namespace quillmere::core::storage::duplicates
