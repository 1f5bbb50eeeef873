#include "core/storage/duplicates/duplicate_scan_table.h"

#include "core/storage/duplicates/directory_aggregation.h"
#include "core/storage/duplicates/duplicate_records.h"
#include "platform/host/heap_memory.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include <tbb/parallel_for.h>

namespace quillmere::core::storage::duplicates {

namespace {

// A name's length before it: one byte below 255, else 255 and two bytes.
constexpr unsigned char kLongNameMark = 0xFF;
// Most file systems allocate whole blocks of this size to a file with data.
constexpr std::uint64_t kWholeBlock = 4096;

std::size_t duplicate_name_prefix_bytes(std::size_t length) { return length < kLongNameMark ? 1 : 3; }

std::optional<std::uint64_t> duplicate_lookup(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& list,
                                              std::uint32_t index) {
  const auto it = std::lower_bound(list.begin(), list.end(), std::pair<std::uint32_t, std::uint64_t>{index, 0});
  if (it == list.end() || it->first != index) return std::nullopt;
  return it->second;
}

}  // namespace

std::uint32_t DuplicateScanTable::add_folder(std::string path, std::uint32_t root_index) {
  folders_.push_back({std::move(path), 0, root_index, std::nullopt});
  return static_cast<std::uint32_t>(folders_.size() - 1);
}

bool DuplicateScanTable::share_names_with(const DuplicateScanTable& earlier) {
  if (file_count_ != 0 || !name_chunks_.empty()) return false;
  // Shared stores chain from scan to scan: one mostly of names no longer used would be held for
  // a few of them, and one past a quarter of the offsets' range could leave a later listing
  // short of room.
  const std::uint64_t held = std::uint64_t{earlier.name_chunks_.size()} * kNameChunkBytes;
  if (held == 0 || 2 * earlier.name_bytes_used_ < held || held > std::numeric_limits<std::uint32_t>::max() / 4) {
    return false;
  }
  name_chunks_ = earlier.name_chunks_;
  name_chunk_used_ = kNameChunkBytes;
  earlier_ = &earlier;
  earlier_chunks_ = name_chunks_.size();
  return true;
}

std::string_view DuplicateScanTable::stored_name(std::uint32_t offset) const {
  const char* at = name_chunks_[offset / kNameChunkBytes].get() + offset % kNameChunkBytes;
  const auto first = static_cast<unsigned char>(at[0]);
  if (first != kLongNameMark) return {at + 1, first};
  const std::size_t length = static_cast<unsigned char>(at[1]) | std::size_t{static_cast<unsigned char>(at[2])} << 8;
  return {at + 3, length};
}

std::expected<std::uint32_t, std::string> DuplicateScanTable::add_file(std::uint32_t folder, std::string_view name,
                                                                       const FileFacts& facts,
                                                                       std::uint32_t earlier_file) {
  if (name.size() > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(std::string("a file name is too long for the duplicate-file scan"));
  }
  if (file_count_ >= std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string("the duplicate-file scan lists too many files"));
  }
  if (folder >= kFolderLimit) return std::unexpected(std::string("the duplicate-file scan lists too many folders"));
  const std::size_t prefix = duplicate_name_prefix_bytes(name.size());
  std::optional<std::uint32_t> shared_offset;
  if (earlier_ != nullptr && earlier_file < earlier_->file_count()) {
    const std::uint32_t offset = earlier_->file(earlier_file).name_offset;
    // Only the store as taken on is shared: the earlier listing's names all lie in it.
    if (offset / kNameChunkBytes < earlier_chunks_ && earlier_->stored_name(offset) == name) shared_offset = offset;
  }
  if (!shared_offset && name_chunk_used_ + prefix + name.size() > kNameChunkBytes) {
    if ((name_chunks_.size() + 1) * kNameChunkBytes > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(std::string("the duplicate-file scan lists too many file names"));
    }
    name_chunks_.push_back(std::make_shared_for_overwrite<char[]>(kNameChunkBytes));
    name_chunk_used_ = 0;
  }
  const auto index = static_cast<std::uint32_t>(file_count_);
  auto& folder_device = folders_[folder].device;
  if (!folder_device) folder_device = facts.device;
  if (*folder_device != facts.device) unusual_devices_.emplace_back(index, facts.device);
  std::uint32_t offset = 0;
  if (shared_offset) {
    offset = *shared_offset;
  } else {
    offset = static_cast<std::uint32_t>((name_chunks_.size() - 1) * kNameChunkBytes + name_chunk_used_);
    char* at = name_chunks_.back().get() + name_chunk_used_;
    if (prefix == 1) {
      at[0] = static_cast<char>(name.size());
    } else {
      at[0] = static_cast<char>(kLongNameMark);
      at[1] = static_cast<char>(name.size() & 0xFF);
      at[2] = static_cast<char>(name.size() >> 8);
    }
    std::memcpy(at + prefix, name.data(), name.size());
    name_chunk_used_ += prefix + name.size();
  }
  name_bytes_used_ += prefix + name.size();
  Allocation allocation = listed;
  if (facts.allocated_bytes == 0) {
    allocation = none;
  } else if (facts.size <= std::numeric_limits<std::uint64_t>::max() - (kWholeBlock - 1) &&
             facts.allocated_bytes == (facts.size + kWholeBlock - 1) / kWholeBlock * kWholeBlock) {
    allocation = whole_blocks;
  } else {
    unusual_allocations_.emplace_back(index, facts.allocated_bytes);
  }
  if (file_count_ / kFilesPerChunk == chunks_.size()) chunks_.emplace_back().reserve(kFilesPerChunk);
  auto& chunk = chunks_[file_count_ / kFilesPerChunk];
  const std::size_t slot = file_count_ % kFilesPerChunk;
  if (slot == chunk.size() && slot % kFilesPerResidentSlice == 0) {
    // Faulted in page by page as records arrive, the slice would cost the listing, which adds
    // files under one lock, a fault a page.
    platform::host::make_memory_resident(chunk.data() + slot, kFilesPerResidentSlice * sizeof(Record));
  }
  Record& file = slot < chunk.size() ? chunk[slot] : chunk.emplace_back();
  constexpr std::uint64_t kNarrow = std::numeric_limits<std::uint32_t>::max();
  file.size = static_cast<std::uint32_t>(facts.size);
  file.wide_size = facts.size > kNarrow ? 1 : 0;
  if (facts.size > kNarrow) wide_sizes_.emplace_back(index, facts.size);
  file.modified_ns = facts.modified_ns;
  file.changed_ns = facts.changed_ns;
  file.inode = static_cast<std::uint32_t>(facts.inode);
  file.wide_inode = facts.inode > kNarrow ? 1 : 0;
  if (facts.inode > kNarrow) wide_inodes_.emplace_back(index, facts.inode);
  file.folder = folder;
  file.allocation = allocation;
  file.name_offset = offset;
  ++file_count_;
  return index;
}

void DuplicateScanTable::prepare_records(std::size_t files) {
  if (file_count_ != 0 || !chunks_.empty()) return;
  const std::size_t prepared = (files - files / 16) / kFilesPerResidentSlice * kFilesPerResidentSlice;
  const std::size_t chunk_count = (prepared + kFilesPerChunk - 1) / kFilesPerChunk;
  chunks_.resize(chunk_count);
  tbb::parallel_for(std::size_t{0}, chunk_count, [&](std::size_t c) {
    auto& chunk = chunks_[c];
    chunk.reserve(kFilesPerChunk);
    const std::size_t records = std::min(kFilesPerChunk, prepared - c * kFilesPerChunk);
    platform::host::make_memory_resident(chunk.data(), records * sizeof(Record));
    chunk.resize(records);
  });
}

void DuplicateScanTable::drop_unused_records() {
  const std::size_t used = (file_count_ + kFilesPerChunk - 1) / kFilesPerChunk;
  if (chunks_.size() > used) chunks_.resize(used);
}

std::uint64_t DuplicateScanTable::wide_figure(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& list,
                                               std::uint32_t index) {
  return duplicate_lookup(list, index).value_or(0);
}

std::uint32_t DuplicateScanTable::add_folder_item(const FolderItem& item) {
  folder_items_.push_back(item);
  return static_cast<std::uint32_t>(folder_items_.size() - 1);
}

std::uint64_t DuplicateScanTable::file_allocated_bytes(std::uint32_t index) const {
  const File f = file(index);
  switch (f.allocation) {
    case whole_blocks:
      return (f.size + kWholeBlock - 1) / kWholeBlock * kWholeBlock;
    case none:
      return 0;
    default:
      return duplicate_lookup(unusual_allocations_, index).value_or(0);
  }
}

std::vector<std::uint64_t> DuplicateScanTable::devices() const {
  std::vector<std::uint64_t> found;
  for (const auto& folder : folders_) {
    const std::uint64_t device = folder.device.value_or(0);
    if (found.empty() || found.back() != device) found.push_back(device);
  }
  for (const auto& [index, device] : unusual_devices_) found.push_back(device);
  std::ranges::sort(found);
  const auto repeated = std::ranges::unique(found);
  found.erase(repeated.begin(), repeated.end());
  return found;
}

std::uint64_t DuplicateScanTable::file_device(std::uint32_t index) const {
  if (const auto unusual = duplicate_lookup(unusual_devices_, index)) return *unusual;
  return folders_[file(index).folder].device.value_or(0);
}

std::string_view DuplicateScanTable::file_name(std::uint32_t index) const {
  return stored_name(file(index).name_offset);
}

void DuplicateScanTable::append_file_path(std::uint32_t index, std::string& out) const {
  const std::string& folder = folders_[file(index).folder].path;
  out += folder;
  if (folder.empty() || folder.back() != '/') out += '/';
  out += file_name(index);
}

void DuplicateScanTable::note_earlier_folder(std::uint32_t folder, const DuplicateScanTable& earlier,
                                             std::uint32_t earlier_folder) {
  if (folders_noted_with_ != &earlier) {
    folders_noted_with_ = &earlier;
    earlier_folders_.clear();
  }
  if (earlier_folders_.size() < folders_.size()) earlier_folders_.resize(folders_.size(), kNoEarlierFile);
  earlier_folders_[folder] = earlier_folder;
}

void DuplicateScanTable::forget_earlier_folders() {
  folders_noted_with_ = nullptr;
  std::vector<std::uint32_t>().swap(earlier_folders_);
}

bool DuplicateScanTable::same_file_path(std::uint32_t index, const DuplicateScanTable& other,
                                        std::uint32_t other_index) const {
  const File mine = file(index);
  const File theirs = other.file(other_index);
  // A name this listing took on from the other's store is those very bytes: equal unread. (The
  // matching asks this of nearly every file of a rescan, and the bytes lie all over the store.)
  const bool one_stored_name =
      mine.name_offset == theirs.name_offset &&
      name_chunks_[mine.name_offset / kNameChunkBytes] == other.name_chunks_[theirs.name_offset / kNameChunkBytes];
  if (!one_stored_name && stored_name(mine.name_offset) != other.stored_name(theirs.name_offset)) return false;
  const std::uint32_t folder = mine.folder;
  // Folders of one path, noted as listed: no path is compared. Any other pair is compared by path.
  if (&other == folders_noted_with_ && folder < earlier_folders_.size() && earlier_folders_[folder] == theirs.folder) {
    return true;
  }
  // The paths join folder and name with a separator unless the folder ends in one.
  const auto joined = [](std::string_view folder) {
    return !folder.empty() && folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
  };
  return joined(folders_[folder].path) == joined(other.folders_[theirs.folder].path);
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

std::string DuplicateGroupRecord::hash() const {
  std::string text = kind == DuplicateGroupKind::directory ? std::string(kDirectoryHashPrefix) : std::string();
  text += shared::hash::to_hex(digest);
  return text;
}

std::string DuplicateGroupRecord::id() const {
  std::string text = hash();
  text.resize(text.size() - (digest.size() * 2 - 16));
  return text;
}

bool DuplicateGroupRecord::hash_before(const DuplicateGroupRecord& a, const DuplicateGroupRecord& b) {
  // Lower-case hex keeps the digests' byte order; only a file group beside a
  // folder group needs the texts.
  if (a.kind == b.kind) return a.digest < b.digest;
  return a.hash() < b.hash();
}

DuplicateFileGroup DuplicateScanResult::group(std::size_t index) const {
  const DuplicateGroupRecord& record = groups[index];
  DuplicateFileGroup out{record.id(),
                         record.hash(),
                         record.kind,
                         record.bytes_per_file,
                         record.file_count_per_entry,
                         record.reclaimable_bytes,
                         {}};
  out.entries.reserve(record.entries.size());
  for (const auto& ref : record.entries) out.entries.push_back(entry(record, ref));
  return out;
}

}  // namespace quillmere::core::storage::duplicates
