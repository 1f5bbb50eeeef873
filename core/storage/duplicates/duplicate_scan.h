#pragma once

// The duplicate finder's scan: the requested locations become canonical scan
// roots and protected roots; every file of at least the minimum size is
// listed once (hard links to one file count once); files of equal size are
// compared by a sampled digest, and only those whose samples collide are read
// in full, on as many workers as the devices under the roots serve well.
// Digests of unchanged files come from the process's hash cache. Folders
// whose whole content is duplicated elsewhere become folder groups that
// replace the file groups inside them. The result holds every group, ordered
// by the bytes its redundant copies take.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/shared/error/core_error.h"
#include "core/shared/progress/scan_progress_event.h"
#include "core/storage/duplicates/duplicate_hash_cache.h"
#include "core/storage/duplicates/duplicate_hashing.h"
#include "core/storage/duplicates/duplicate_records.h"
#include "platform/host/volumes.h"

namespace quillmere::core::shared::operations {
class OperationCoordinator;
}

namespace quillmere::core::storage::duplicates {

inline constexpr std::uint64_t kPreviewGroupLimit = 40;
inline constexpr std::uint64_t kPreviewBatchSize = 16;
inline constexpr std::uint64_t kProgressIntervalMs = 120;

// --- roots and scope ---------------------------------------------------------

struct DuplicateScanScope {
  std::vector<std::string> roots;            // canonical, outermost only, in path order
  std::vector<std::string> protected_roots;  // canonical, inside a root, outermost only
};

[[nodiscard]] std::expected<DuplicateScanScope, shared::error::CoreError> resolve_duplicate_scan_scope(
    const std::vector<DuplicateScanLocation>& locations);

// --- worker plan ---------------------------------------------------------------

struct DuplicateHashWorkerPlan {
  std::string device_classes;  // sorted distinct labels, comma-separated
  std::uint64_t hash_workers = 1;
  std::uint64_t identity_workers = 1;
  bool operator==(const DuplicateHashWorkerPlan&) const = default;
};

// The root's volume is the deepest listed mount point containing it (the later
// one on equal depth); a root on no listed volume, or no listing, is "unknown".
[[nodiscard]] DuplicateHashWorkerPlan plan_duplicate_hash_workers(
    const std::vector<std::string>& roots,
    const std::expected<std::vector<platform::host::VolumeDetails>, std::string>& volumes,
    std::uint64_t processor_count);

// --- size groups ---------------------------------------------------------------

// Candidates sharing a size with at least one other file, hard links to one
// file kept once (the first in path order), by size then path.
[[nodiscard]] std::vector<DuplicateCandidate> group_candidates_by_size(std::vector<DuplicateCandidate> candidates,
                                                                       std::uint64_t& aliases_filtered);

// --- groups ------------------------------------------------------------------

// If any entry is protected: the cleanable entries' sizes on disk; otherwise
// all but the smallest.
[[nodiscard]] std::uint64_t duplicate_group_reclaimable_bytes(const DuplicateFileGroup& group);

// Marks entries inside a protected root (and folders holding one) protected
// and recomputes every group's reclaimable bytes.
void apply_duplicate_protected_roots(std::vector<DuplicateFileGroup>& groups,
                                     const std::vector<std::string>& protected_roots);

// Reclaimable bytes descending, then hash ascending.
void sort_duplicate_groups(std::vector<DuplicateFileGroup>& groups);

// What the enumeration learnt of one folder: the regular files listed
// directly inside it (any size) and its subfolders.
struct DuplicateDirectoryFacts {
  std::string path;
  std::uint64_t direct_files = 0;
};

// Folders whose every file lies in a file group and whose every subfolder
// qualifies too, grouped by a digest of their names and contents; a folder
// group is kept only when its members' parents do not form one group
// themselves. File entries inside a kept folder group leave their file groups.
[[nodiscard]] std::expected<std::vector<DuplicateFileGroup>, std::string> aggregate_duplicate_directories(
    const std::vector<std::string>& roots, std::vector<DuplicateFileGroup> file_groups,
    const std::vector<DuplicateDirectoryFacts>& directories, const std::atomic<bool>& cancelled);

// --- the scan ------------------------------------------------------------------

struct DuplicateScanRequest {
  std::vector<DuplicateScanLocation> locations;
  std::vector<std::string> excluded_paths;
  std::uint64_t minimum_bytes = 0;
};

struct DuplicateScanContext {
  shared::operations::OperationCoordinator* coordinator = nullptr;
  std::function<void(const shared::progress::ScanProgressEvent&)> emit_progress;
  std::function<void(const DuplicateFileGroupsEvent&)> emit_groups;
  // The process's cache when null.
  DuplicateHashCache* cache = nullptr;
  // The host's volume listing when empty.
  std::function<std::expected<std::vector<platform::host::VolumeDetails>, std::string>()> list_volumes;
  // Runs between the stages with the stage's name; tests use it to act mid-scan.
  std::function<void(std::string_view stage)> after_stage;
};

struct DuplicateScanStatistics {
  std::uint64_t scanned_files = 0;
  std::uint64_t size_candidates = 0;
  std::uint64_t aliases_filtered = 0;
  std::uint64_t sample_candidates = 0;
  std::uint64_t full_candidates = 0;
  std::uint64_t sample_cache_hits = 0;
  std::uint64_t full_cache_hits = 0;
  std::uint64_t sample_read_bytes = 0;
  std::uint64_t full_read_bytes = 0;
  std::uint64_t failed_files = 0;
  std::uint64_t fully_sparse_groups = 0;
  std::uint64_t cache_write_entries = 0;
  DuplicateHashWorkerPlan plan;
};

struct DuplicateScanOutcome {
  DuplicateFileScanResult result;  // every group
  DuplicateScanStatistics statistics;
};

// Refused (busy), invalid, cancelled and failed scans are errors; cancellation
// anywhere ends as OperationCancelled.
[[nodiscard]] std::expected<DuplicateScanOutcome, shared::error::CoreError> scan_duplicate_files(
    const DuplicateScanRequest& request, const DuplicateScanContext& context = {});

void cancel_duplicate_files_operation(shared::operations::OperationCoordinator* coordinator = nullptr);

}  // namespace quillmere::core::storage::duplicates
