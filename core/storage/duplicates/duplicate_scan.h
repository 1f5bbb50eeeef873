#pragma once

// The duplicate finder's scan: the requested locations become canonical scan
// roots and protected roots; every file of at least the minimum size is
// listed once (hard links to one file count once); files of equal size are
// compared by a sampled digest, and only those whose samples collide are read
// in full, on as many workers as the devices under the roots serve well.
// Digests of unchanged files come from the program's hash cache. Folders
// whose whole content is duplicated elsewhere become folder groups that
// replace the file groups inside them. The result holds every group, ordered
// by the bytes its redundant copies take.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/filesystem/change_journal.h"
#include "core/shared/error/core_error.h"
#include "core/shared/progress/scan_progress_event.h"
#include "core/storage/duplicates/duplicate_hash_cache.h"
#include "core/storage/duplicates/duplicate_hashing.h"
#include "core/storage/duplicates/duplicate_records.h"
#include "platform/host/clock.h"
#include "platform/host/device_access.h"
#include "platform/host/volumes.h"

namespace quillmere::core::shared::operations {
class OperationCoordinator;
}

namespace quillmere::core::storage::duplicates {

// The preview of a finished scan: its first groups (at most the limit), one batch at once and a
// second only when the spacing has passed since the first; whatever is left is cut, since the
// page reads every group from the scan's answer and its pages anyway.
inline constexpr std::uint64_t kPreviewGroupLimit = 40;
inline constexpr std::uint64_t kPreviewBatchSize = 16;
inline constexpr std::uint64_t kPreviewBatchSpacingMs = 100;
inline constexpr std::uint64_t kProgressIntervalMs = 120;

// --- roots and scope ---------------------------------------------------------

struct DuplicateScanScope {
  std::vector<std::string> roots;            // canonical, outermost only, in path order
  std::vector<std::string> protected_roots;  // canonical, inside a root, outermost only
};

[[nodiscard]] std::expected<DuplicateScanScope, shared::error::CoreError> resolve_duplicate_scan_scope(
    const std::vector<DuplicateScanLocation>& locations);

// The protected roots among the request's texts, given the scan roots already resolved: each a
// plain folder inside one of them, canonical, outermost only, in path order.
[[nodiscard]] std::expected<std::vector<std::string>, shared::error::CoreError> validate_duplicate_protected_roots(
    const std::vector<std::string>& texts, const std::vector<std::string>& roots);

// Fewer components first, then name by name, each name byte by byte.
[[nodiscard]] bool duplicate_path_order(std::string_view a, std::string_view b);

// --- worker plan ---------------------------------------------------------------

struct DuplicateHashWorkerPlan {
  std::string device_classes;  // sorted distinct labels, comma-separated
  std::uint64_t hash_workers = 1;
  std::uint64_t identity_workers = 1;
  // What the probes of rotational or unknown devices found ("concurrent",
  // "seek_bound"), sorted distinct labels; empty when none was judged.
  std::string device_access{};
  // How many folders are listed at once; 0 is as many as the processors.
  std::uint64_t listing_workers = 0;
  bool operator==(const DuplicateHashWorkerPlan&) const = default;
};

// The root's volume is the deepest listed mount point containing it (the later
// one on equal depth); a root on no listed volume, or no listing, is "unknown".
// A device that calls itself rotational, or says nothing, is asked through
// `probe` (when given): one that serves several readers gets the solid-state
// plan, one that does not keeps the rotational plan and a narrow listing.
[[nodiscard]] DuplicateHashWorkerPlan plan_duplicate_hash_workers(
    const std::vector<std::string>& roots,
    const std::expected<std::vector<platform::host::VolumeDetails>, platform::error::PlatformError>& volumes,
    std::uint64_t processor_count, const platform::host::DeviceAccessProber& probe = {});

// --- names left out ---------------------------------------------------------------

// A name beginning with "." is hidden. Below a root a hidden folder (a
// repository's ".git", a tool's ".cache") is left out whole: its files belong
// to the tool that keeps them, and removing one copy of them breaks that copy.
// A hidden root is still scanned.
[[nodiscard]] bool is_hidden_entry_name(std::string_view name) noexcept;

// A folder Git keeps as one whole, whatever it is called (a bare "site.git", a copy of it, the
// folder a repository was given with "--separate-git-dir"): it holds "HEAD", "objects/" and
// "refs/", as Git itself asks of a repository. Like a hidden folder it is left out whole, also as
// a scan root: a copy of its objects or refs is part of that repository, and deleting one breaks it.
[[nodiscard]] bool is_version_control_store(std::string_view folder);

// ".DS_Store" in any letter case is always left out; under a broad root so are
// files whose extension is "dll", "jar" or "bin" in any letter case: there they
// are mostly the system's and the applications' own files.
[[nodiscard]] bool is_skipped_duplicate_file_name(std::string_view name, bool broad_root) noexcept;

// A root is broad when it is the system's root folder, or the user's home
// folder or a folder above it. `home` is the home folder the program learned
// at start, compared as given and as it resolves on disk; empty: none known.
[[nodiscard]] bool is_broad_duplicate_root(std::string_view root, std::string_view home);

// --- size groups ---------------------------------------------------------------

// Positions of the files sharing a size with at least one other file, by size,
// device and inode, then position (two names of one file both stay, side by
// side: the identity step keeps one).
[[nodiscard]] std::vector<std::uint32_t> group_candidates_by_size(const DuplicateScanTable& table);

// --- groups ------------------------------------------------------------------

// If any entry is protected: the cleanable entries' sizes on disk; otherwise
// all but the smallest.
[[nodiscard]] std::uint64_t duplicate_group_reclaimable_bytes(const DuplicateScanResult& result,
                                                              const DuplicateGroupRecord& group);

// Reclaimable bytes descending, then hash ascending.
void sort_duplicate_groups(std::vector<DuplicateGroupRecord>& groups);

// --- the scan ------------------------------------------------------------------

struct DuplicateScanRequest {
  std::vector<DuplicateScanLocation> locations;
  std::vector<std::string> excluded_paths;
  std::uint64_t minimum_bytes = 0;
};

// What one scan works with besides the program's coordinator.
struct DuplicateScanContext {
  std::function<void(const shared::progress::ScanProgressEvent&)> emit_progress;
  std::function<void(const DuplicateFileGroupsEvent&)> emit_groups;
  // The program's digests of earlier scans; none kept when null.
  DuplicateHashCache* cache = nullptr;
  // The machine's change journals, asked where each root's stands when the scan starts; none: no
  // volume keeps one (as on this machine).
  filesystem::ChangeJournalApi* journal = nullptr;
  // The machine's volumes, which the hash workers are planned by (the program's: the host's listing).
  std::function<std::expected<std::vector<platform::host::VolumeDetails>, platform::error::PlatformError>()>
      list_volumes;
  // Whether a rotational or unlisted device serves several readers (the program's keeps each
  // device's verdict for the session).
  platform::host::DeviceAccessProber probe_device;
  // The user's home folder (the program's: learned once at start), which makes it and the folders
  // above it broad roots; empty: only the system's root is one.
  std::string home_folder;
  // Under the Windows presentation, the folders of this host that hold the presented machine's
  // system drive and the user's profile there, asked once per scan: broad as the home is. None
  // where empty.
  std::function<std::vector<std::string>()> presented_broad_folders;
  // The user's home and own folders (Desktop, Pictures …; under the Windows presentation also the
  // presented profile's), canonical, asked once per scan: never offered as a copy to delete. None
  // where empty.
  std::function<std::vector<std::string>()> kept_folders;
  // Runs between the stages with the stage's name; tests use it to act mid-scan.
  std::function<void(std::string_view stage)> after_stage;
};

// The counters and timings of one scan, for its summary line.
struct DuplicateScanStatistics {
  std::uint64_t scanned_files = 0;
  // The walk of the folders, as no volume's whole file layout is read for this scan.
  std::string candidate_strategy = "generic_recursive_read_dir";
  std::uint64_t enumeration_ms = 0;
  std::uint64_t group_identity_ms = 0;
  // Identities come with the listing (read from each entry as it is listed):
  // every candidate has a hint, and the hints two candidates share are
  // verified from an open file on the identity workers.
  std::uint64_t identity_hints = 0;
  std::uint64_t identity_hints_verified = 0;
  std::uint64_t identity_hint_fallback_directories = 0;
  std::uint64_t identity_workers = 0;
  std::uint64_t identity_peak_in_flight = 0;
  std::uint64_t sample_hash_ms = 0;
  std::uint64_t full_hash_ms = 0;
  std::uint64_t allocation_measurement_ms = 0;
  std::uint64_t allocation_measurement_fallbacks = 0;
  std::uint64_t result_sort_ms = 0;
  std::uint64_t size_candidates = 0;
  std::uint64_t aliases_filtered = 0;
  std::uint64_t identity_unavailable = 0;
  std::uint64_t sample_candidates = 0;
  std::uint64_t sample_read_bytes = 0;
  // A stage's workers as planned (no more than its files), and the most that were reading at one
  // moment, as they counted themselves: fewer where the work came in fewer pieces (the sample stage
  // hands out a folder's files as one piece).
  std::uint64_t sample_workers = 0;
  std::uint64_t sample_peak_in_flight = 0;
  std::uint64_t full_candidates = 0;
  std::uint64_t full_read_bytes = 0;
  std::uint64_t full_workers = 0;
  std::uint64_t full_peak_in_flight = 0;
  // The hash workers send no results through a queue: each writes its file's digest into that
  // file's own slot. The one bounded queue is the sample stage's with a single reader, which hands
  // batches of read bytes to a hashing thread; its capacity in batches, 0 when it did not run.
  std::uint64_t hash_queue_capacity = 0;
  std::uint64_t fully_sparse_candidates = 0;
  std::uint64_t fully_sparse_groups = 0;
  std::uint64_t fully_sparse_logical_bytes_skipped = 0;
  // Files without blocks whose file system could not say whether they hold data: read in full.
  std::uint64_t allocated_range_query_fallbacks = 0;
  std::uint64_t cache_snapshot_found = 0;
  std::uint64_t cache_candidate_matches = 0;
  std::uint64_t sample_cache_hits = 0;
  std::uint64_t full_cache_hits = 0;
  std::uint64_t cache_load_ms = 0;
  std::uint64_t cache_validation_ms = 0;
  std::uint64_t cache_fallbacks = 0;
  std::uint64_t cache_write_entries = 0;
  std::uint64_t cache_write_ms = 0;
  std::uint64_t directory_candidates = 0;
  std::uint64_t directory_groups = 0;
  std::uint64_t aggregated_file_entries = 0;
  std::uint64_t directory_aggregation_ms = 0;
  std::uint64_t stream_batches = 0;
  std::uint64_t streamed_groups = 0;
  std::optional<std::uint64_t> first_stream_group_ms;
  std::uint64_t failed_files = 0;
  DuplicateHashWorkerPlan plan;
};

struct DuplicateScanOutcome {
  DuplicateScanResult result;  // every group
  DuplicateScanStatistics statistics;
};

// Refused (busy), invalid, cancelled and failed scans are errors; cancellation
// anywhere ends as OperationCancelled.
// One operation of kind duplicate_files on `coordinator`. `clock` is the program's: its wall time
// spaces the progress events and the preview's batches and stamps the result, its steady time
// measures the stages for the summary line.
[[nodiscard]] std::expected<DuplicateScanOutcome, shared::error::CoreError> scan_duplicate_files(
    const DuplicateScanRequest& request, shared::operations::OperationCoordinator& coordinator,
    const platform::host::Clock& clock, const DuplicateScanContext& context = {});

void cancel_duplicate_files_operation(shared::operations::OperationCoordinator& coordinator);

}  // namespace quillmere::core::storage::duplicates
