#pragma once

// The records the disk analysis, the disk listing and the folder filter answer
// to the front end. They sit below both the analysis and its index cache,
// which build and keep them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/filesystem/permanent_delete/scan_result_updates.h"
#include "core/filesystem/skipped_entries.h"
#include "platform/host/entry_owner.h"

namespace quillmere::core::storage::analysis {

struct StorageAnalysisEntry {
  std::string name;
  std::string path;
  // Size on disk.
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;
  bool is_directory = false;
  std::optional<std::uint64_t> modified_at_ms;
  std::optional<std::string> content_fingerprint;
  // End-of-file size; kept with the entry, never written to JSON.
  std::uint64_t logical_bytes = 0;
  // The path's own bytes, of which `path` is only the display text; written
  // to JSON as the entry key. Empty in an entry built from text alone, which
  // then stands for itself.
  std::string native_path{};
  bool operator==(const StorageAnalysisEntry&) const = default;
};

// The bytes that name the entry on disk.
[[nodiscard]] inline const std::string& native_path_of(const StorageAnalysisEntry& entry) {
  return entry.native_path.empty() ? entry.path : entry.native_path;
}

struct StorageAnalysisResult {
  std::uint64_t scan_id = 0;
  std::string root;
  std::uint64_t scanned_at_ms = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t skipped_count = 0;
  std::vector<StorageAnalysisEntry> entries;
  // Every child the listing found, of which `entries` holds the largest: the page tells how many
  // smaller ones it does not see.
  std::uint64_t child_count = 0;
  // Every file under the root, those of the children `entries` leaves out included, as
  // `total_bytes` holds every byte.
  std::uint64_t file_count = 0;
  // The root's own bytes (never written to JSON); empty when `root` stands for itself.
  std::string native_root{};
  // The first of the skipped_count entries the walk left out, kept with the
  // session and sent only when the page asks (never written with the result).
  std::vector<filesystem::SkippedEntry> skipped_entries{};
  bool operator==(const StorageAnalysisResult&) const = default;
};

[[nodiscard]] inline const std::string& native_root_of(const StorageAnalysisResult& result) {
  return result.native_root.empty() ? result.root : result.native_root;
}

inline constexpr std::size_t kAnalysisEntryLimit = 80;

// One candidate of the large-file scan.
struct LargeFileEntry {
  std::string name;
  std::string path;
  std::string parent_path;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> modified_at_ms;
  std::uint64_t logical_bytes = 0;
  // The path's own bytes when its display text differs; empty otherwise.
  std::string native_path{};
  // Why the user cannot delete the file, when the folder it lies in says so at the scan.
  std::optional<platform::host::RemovalRefusal> delete_refusal{};
  bool operator==(const LargeFileEntry&) const = default;
};

[[nodiscard]] inline const std::string& native_path_of(const LargeFileEntry& entry) {
  return entry.native_path.empty() ? entry.path : entry.native_path;
}

using filesystem::permanent_delete::AnalysisEntryDeleteResult;

struct FilteredDirectory {
  std::string requested_path;
  std::string path;
  bool operator==(const FilteredDirectory&) const = default;
};

struct DirectoryFilterResult {
  std::uint32_t schema_version = 1;
  std::vector<FilteredDirectory> directories;
  std::uint64_t rejected_count = 0;
  std::uint64_t redirected_count = 0;
};

struct DiskInfo {
  std::string name;
  std::string mount_point;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::uint64_t used_bytes = 0;
  bool operator==(const DiskInfo&) const = default;
};

}  // namespace quillmere::core::storage::analysis
