#pragma once

// The duplicate finder's result as the page receives it: groups of identical
// files or folders, the scan result that carries the first of them, a page of
// groups, the preview event, and the requests (scan locations). Entries keep
// beside their written fields what the scan recorded of the file on disk, so
// that a deletion can check the copies it keeps.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json/record.h"

namespace quillmere::core::storage::duplicates {

enum class DuplicateGroupKind : std::uint8_t { file, directory };
enum class DuplicateDeletePolicy : std::uint8_t { cleanable, protected_entry };
enum class DuplicateScanLocationMode : std::uint8_t { cleanable, protected_location };

struct DuplicateScanLocation {
  std::string path;
  DuplicateScanLocationMode mode = DuplicateScanLocationMode::cleanable;
};

struct DuplicateFileEntry {
  std::string name;
  std::string path;  // display text
  std::string parent_path;
  std::uint64_t bytes = 0;
  std::uint64_t allocated_bytes = 0;
  std::optional<std::uint64_t> modified_at_ms;
  DuplicateDeletePolicy delete_policy = DuplicateDeletePolicy::cleanable;
  // Not written: the native path and what the scan saw of the item.
  std::string native_path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified_ns = 0;
};

struct DuplicateFileGroup {
  std::string id;
  std::string hash;
  DuplicateGroupKind kind = DuplicateGroupKind::file;
  std::uint64_t bytes_per_file = 0;
  std::uint64_t file_count_per_entry = 1;
  std::uint64_t reclaimable_bytes = 0;
  std::vector<DuplicateFileEntry> entries;
};

struct DuplicateFileScanResult {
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
  std::vector<DuplicateFileGroup> groups;
  // Not written: the canonical roots, for the deletion's checks.
  std::vector<std::string> native_roots;
  std::vector<std::string> native_protected_roots;
};

struct DuplicateFileGroupPage {
  std::uint64_t scan_id = 0;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> next_offset;
  std::uint64_t total_count = 0;
  std::vector<DuplicateFileGroup> groups;
};

struct DuplicateFileGroupsEvent {
  std::uint64_t operation_id = 0;
  std::uint64_t sequence = 0;
  std::vector<DuplicateFileGroup> groups;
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
  static constexpr auto fields = std::tuple{field("path", &T::path), field("mode", &T::mode)};
};

template <>
struct Record<core::storage::duplicates::DuplicateFileEntry> {
  using T = core::storage::duplicates::DuplicateFileEntry;
  static constexpr std::string_view name = "DuplicateFileEntry";
  static constexpr auto fields = std::tuple{
      field("name", &T::name),
      field("path", &T::path),
      field("parentPath", &T::parent_path),
      field("bytes", &T::bytes),
      field("allocatedBytes", &T::allocated_bytes),
      field("modifiedAtMs", &T::modified_at_ms),
      field("deletePolicy", &T::delete_policy),
  };
};

template <>
struct Record<core::storage::duplicates::DuplicateFileGroup> {
  using T = core::storage::duplicates::DuplicateFileGroup;
  static constexpr std::string_view name = "DuplicateFileGroup";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),
      field("hash", &T::hash),
      field("kind", &T::kind),
      field("bytesPerFile", &T::bytes_per_file),
      field("fileCountPerEntry", &T::file_count_per_entry),
      field("reclaimableBytes", &T::reclaimable_bytes),
      field("entries", &T::entries),
  };
};

template <>
struct Record<core::storage::duplicates::DuplicateFileScanResult> {
  using T = core::storage::duplicates::DuplicateFileScanResult;
  static constexpr std::string_view name = "DuplicateFileScanResult";
  static constexpr auto fields = std::tuple{
      field("scanId", &T::scan_id),
      field("roots", &T::roots),
      field("protectedRoots", &T::protected_roots),
      field("scannedAtMs", &T::scanned_at_ms),
      field("scannedFileCount", &T::scanned_file_count),
      field("skippedCount", &T::skipped_count),
      field("duplicateFileCount", &T::duplicate_file_count),
      field("totalDuplicateBytes", &T::total_duplicate_bytes),
      field("reclaimableBytes", &T::reclaimable_bytes),
      field("totalGroupCount", &T::total_group_count),
      field("returnedGroupCount", &T::returned_group_count),
      field("truncated", &T::truncated),
      field("groups", &T::groups),
  };
};

template <>
struct Record<core::storage::duplicates::DuplicateFileGroupPage> {
  using T = core::storage::duplicates::DuplicateFileGroupPage;
  static constexpr std::string_view name = "DuplicateFileGroupPage";
  static constexpr auto fields = std::tuple{
      field("scanId", &T::scan_id),         field("offset", &T::offset), field("nextOffset", &T::next_offset),
      field("totalCount", &T::total_count), field("groups", &T::groups),
  };
};

template <>
struct Record<core::storage::duplicates::DuplicateFileGroupsEvent> {
  using T = core::storage::duplicates::DuplicateFileGroupsEvent;
  static constexpr std::string_view name = "DuplicateFileGroupsEvent";
  static constexpr auto fields = std::tuple{
      field("operationId", &T::operation_id),
      field("sequence", &T::sequence),
      field("groups", &T::groups),
      field("foundGroupCount", &T::found_group_count),
      field("foundFileCount", &T::found_file_count),
      field("foundTotalBytes", &T::found_total_bytes),
      field("foundReclaimableBytes", &T::found_reclaimable_bytes),
      field("elapsedMs", &T::elapsed_ms),
  };
};

}  // namespace quillmere::base::json
