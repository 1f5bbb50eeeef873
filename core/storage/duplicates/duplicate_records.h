#pragma once

// The duplicate finder's result: groups of identical files or folders, the
// scan result that carries them, a page of groups, the preview event, and the
// requests (scan locations). A result can hold hundreds of thousands of
// entries: the kept result names each item by its position in the scan's
// shared listing, and an entry is written out (native path and what the scan
// recorded of the item on disk, which a deletion checks the kept copies
// against) only for the groups sent to the page.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "core/filesystem/skipped_entries.h"
#include "core/shared/hash/blake3_hasher.h"
#include "core/storage/duplicates/duplicate_scan_table.h"

namespace quillmere::core::storage::duplicates {

enum class DuplicateGroupKind : std::uint8_t { file, directory };
enum class DuplicateDeletePolicy : std::uint8_t { cleanable, protected_entry };
enum class DuplicateScanLocationMode : std::uint8_t { cleanable, protected_location };

struct DuplicateScanLocation {
  std::string path;
  DuplicateScanLocationMode mode = DuplicateScanLocationMode::cleanable;
};

struct DuplicateFileEntry {
  std::string native_path;
  std::uint64_t bytes = 0;
  std::uint64_t allocated_bytes = 0;
  std::optional<std::uint64_t> modified_at_ms;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
  // A write puts back any modification time it likes, never the change time.
  std::int64_t changed_ns = 0;
  DuplicateDeletePolicy delete_policy = DuplicateDeletePolicy::cleanable;
};

// A duplicate group as it is sent: its texts and its entries written out.
struct DuplicateFileGroup {
  std::string id;
  std::string hash;
  DuplicateGroupKind kind = DuplicateGroupKind::file;
  std::uint64_t bytes_per_file = 0;
  std::uint64_t file_count_per_entry = 1;
  std::uint64_t reclaimable_bytes = 0;
  std::vector<DuplicateFileEntry> entries;
};

// The totals of a scan result, the same whether its groups are kept or sent.
struct DuplicateScanTotals {
  std::uint64_t scan_id = 0;
  std::vector<std::string> roots;
  std::vector<std::string> protected_roots;
  std::uint64_t scanned_at_ms = 0;
  std::uint64_t scanned_file_count = 0;
  std::uint64_t skipped_count = 0;
  std::uint64_t duplicate_file_count = 0;
  std::uint64_t total_duplicate_bytes = 0;
  std::uint64_t reclaimable_bytes = 0;
  std::uint64_t total_group_count = 0;
  std::uint64_t returned_group_count = 0;
  bool truncated = false;
  // The canonical roots, for the deletion's checks.
  std::vector<std::string> native_roots;
  std::vector<std::string> native_protected_roots;
};

// A result as it is sent: each group with its entries written out.
struct DuplicateFileScanResult : DuplicateScanTotals {
  std::vector<DuplicateFileGroup> groups;
};

// One item of a kept group: a position in the scan's listing (a file, or in
// a folder group one of its folder items).
struct DuplicateItemRef {
  std::uint32_t item = 0;
  DuplicateDeletePolicy delete_policy = DuplicateDeletePolicy::cleanable;
};

// A group as the session keeps it: the binary digest (its texts are made
// only for the groups sent) and its items as positions in the listing.
struct DuplicateGroupRecord {
  // The files' content digest, or a folder group's digest of its tree.
  shared::hash::Blake3Digest digest{};
  DuplicateGroupKind kind = DuplicateGroupKind::file;
  std::uint64_t bytes_per_file = 0;
  std::uint64_t file_count_per_entry = 1;
  std::uint64_t reclaimable_bytes = 0;
  std::vector<DuplicateItemRef> entries;

  // The digest as hex, after "directory:" for a folder group.
  [[nodiscard]] std::string hash() const;
  // The hash's first 16 digits, after the same prefix.
  [[nodiscard]] std::string id() const;
  // Plain byte order of the two groups' hash texts.
  [[nodiscard]] static bool hash_before(const DuplicateGroupRecord& a, const DuplicateGroupRecord& b);
};

// A result as the scan makes it and the session keeps it: groups name their
// items in the shared listing, written out only for the groups sent.
struct DuplicateScanResult : DuplicateScanTotals {
  std::shared_ptr<const DuplicateScanTable> table;
  std::vector<DuplicateGroupRecord> groups;
  // What the scan skipped and why (the first ones, by path), shown on demand.
  std::vector<filesystem::SkippedEntry> skipped_entries;

  [[nodiscard]] DuplicateFileEntry entry(const DuplicateGroupRecord& group, const DuplicateItemRef& ref) const;
  [[nodiscard]] std::string entry_path(const DuplicateGroupRecord& group, const DuplicateItemRef& ref) const;
  [[nodiscard]] std::uint64_t entry_allocated_bytes(const DuplicateGroupRecord& group,
                                                    const DuplicateItemRef& ref) const;
  [[nodiscard]] DuplicateFileGroup group(std::size_t index) const;
};

struct DuplicateFileGroupPage {
  std::uint64_t scan_id = 0;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> next_offset;
  std::uint64_t total_count = 0;
  std::vector<DuplicateFileGroup> groups;
};

// A batch of the preview: the groups are the result's own, written out by
// whoever sends them (an entry at a time), so a batch that holds nearly every
// file of the scan is never a second copy of them. Valid during the call.
struct DuplicateFileGroupsEvent {
  std::uint64_t operation_id = 0;
  std::uint64_t sequence = 0;
  const DuplicateScanResult* result = nullptr;
  std::span<const DuplicateGroupRecord> groups;
  std::uint64_t found_group_count = 0;
  std::uint64_t found_file_count = 0;
  std::uint64_t found_total_bytes = 0;
  std::uint64_t found_reclaimable_bytes = 0;
  std::uint64_t elapsed_ms = 0;
};

}  // namespace quillmere::core::storage::duplicates

namespace quillmere::base::json {

template <>
struct Enum<core::storage::duplicates::DuplicateGroupKind> {
  static constexpr std::string_view name = "DuplicateGroupKind";
  static constexpr std::array<std::string_view, 2> names{"file", "directory"};
};

template <>
struct Enum<core::storage::duplicates::DuplicateDeletePolicy> {
  static constexpr std::string_view name = "DuplicateDeletePolicy";
  static constexpr std::array<std::string_view, 2> names{"cleanable", "protected"};
};

template <>
struct Enum<core::storage::duplicates::DuplicateScanLocationMode> {
  static constexpr std::string_view name = "DuplicateScanLocationMode";
  static constexpr std::array<std::string_view, 2> names{"cleanable", "protected"};
};

template <>
struct Record<core::storage::duplicates::DuplicateScanLocation> {
  using T = core::storage::duplicates::DuplicateScanLocation;
  static constexpr std::string_view name = "DuplicateScanLocation";
  static constexpr auto fields = field_list(field("path", &T::path), field("mode", &T::mode));
  static constexpr RecordOptions options{.unknown_keys = UnknownKeys::skip};
};

}  // namespace quillmere::base::json
