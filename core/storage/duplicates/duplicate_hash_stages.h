#pragma once

// The hash stages of a duplicate scan, on the candidates the identity step
// kept: digests of unchanged files taken from the program's digest cache, a
// sampled digest of every other candidate, a full digest of the files whose
// samples collide, then the runs of equal digests and the pool of distinct
// digests the cache keeps.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/shared/error/core_error.h"
#include "core/storage/duplicates/duplicate_hash_cache.h"
#include "core/storage/duplicates/duplicate_scan.h"
#include "core/storage/duplicates/duplicate_scan_support.h"
#include "core/storage/duplicates/duplicate_scan_table.h"
#include "platform/host/clock.h"

namespace quillmere::core::storage::duplicates {

// The failures of one hash stage: counted, the first three kept as samples.
struct DuplicateStageFailures {
  std::uint64_t count = 0;
  std::vector<std::string> samples;
  // The first paths (bounded), so the page can say which files could not be read.
  std::vector<std::string> paths;
  void record_duplicate_hash_failure(const std::string& path, const std::string& text);
  void log_if_any(std::uint64_t operation_id, std::string_view stage) const;
};

// Members [begin, end) of `members` share a size and a digest: a group when at least two.
struct DuplicateDigestRun {
  std::uint64_t size = 0;
  Blake3Digest digest{};
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  bool sparse = false;
};

// What the hash stages leave: per hash candidate (slot) the numbers of its
// grouping and full digests in a pool of distinct digests, and the runs of
// slots with equal full digests (or fully sparse files).
struct DuplicateHashStageResult {
  DuplicateDigestPool pool;
  std::vector<std::uint32_t> samples;
  // Slot and full digest of the files larger than one window; a smaller
  // file's grouping digest is its full digest.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> fulls;
  std::vector<std::uint32_t> members;
  std::vector<DuplicateDigestRun> runs;
  DuplicateStageFailures sample_failures;
  DuplicateStageFailures full_failures;
};

// `candidates` are positions in `table`, by size, device and inode; a slot is a
// position in `candidates`. Each stage's time is measured on `clock` (the program's). `release_snapshot` runs once the snapshot's
// digests this scan can use are its own. A failed pool is OperationFailed, a
// cancellation OperationCancelled; nothing else of the stages is returned then.
[[nodiscard]] std::expected<DuplicateHashStageResult, shared::error::CoreError> run_duplicate_hash_stages(
    const DuplicateScanTable& table, const std::vector<std::uint32_t>& candidates, std::uint64_t workers,
    const DuplicateHashSnapshot* snapshot, const std::function<void()>& release_snapshot,
    const std::atomic<bool>& cancelled, DuplicateProgressReporter& reporter, DuplicateScanStatistics& stats,
    const std::function<void(std::string_view)>& after_stage, const platform::host::Clock& clock);

}  // namespace quillmere::core::storage::duplicates
