#pragma once

// Which candidates of a duplicate scan are one file under two names (hard
// links), before any content is read. The listing already gave every file
// its identity; the names whose listed identity another candidate shares are
// opened again, on a few worker threads, and asked which file they are now:
// a name that can no longer be opened leaves the scan, and of the names of
// one file only the first in path order stays.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/shared/error/core_error.h"
#include "platform/host/file_status.h"

namespace quillmere::core::storage::duplicates {

class DuplicateScanTable;

inline constexpr std::string_view kIdentityWorkerExitedText = "a duplicate-file identity worker exited unexpectedly";
// Several workers failed at once: the pool as a whole is given up.
inline constexpr std::string_view kIdentityWorkersExitedText = "a scoped thread panicked";
inline constexpr std::string_view kIdentitySpawnFailedText = "failed to spawn thread";

// The identity the file at `path` reports once opened for reading; none when
// it cannot be opened or asked. Never an error.
[[nodiscard]] std::optional<platform::host::FileIdentity> read_duplicate_file_identity(const std::string& path);

// Shared by the coordinating thread and the workers of one pool. `next` hands
// each work position to exactly one worker; `peak` is the most reads that were
// in flight at once.
struct DuplicateIdentityPoolCounters {
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> peak{0};
  std::atomic<bool> stop{false};
};

struct DuplicateIdentityPoolWork {
  // Candidate indices, in the order the workers take them.
  std::span<const std::uint32_t> candidates;
  // The path of a candidate; called from the workers at once.
  std::function<std::string(std::uint32_t candidate)> path_of;
  // The scan's cancellation, checked before each file.
  const std::atomic<bool>* cancelled = nullptr;
  // The file a worker is about to read, for the progress (called from the workers at once); may be empty.
  std::function<void(std::string_view path)> report;
};

// Reads the identity of every listed candidate on `workers` threads (at least
// one, at most one per file); the finished reads wait in a queue of twice as
// many messages as workers for this thread, which stores each in its slot
// whatever order they finished in: `slots[p]` is the identity of
// `work.candidates[p]` (`slots` is sized by the pool). A worker that finds the
// scan cancelled sends "operation cancelled" and makes every worker stop
// before its next file; the first error lands in `first_error`, later ones are
// dropped. The result is an error (OperationFailed) only when a worker could
// not start or ended abnormally; every thread has ended when the pool returns.
[[nodiscard]] std::expected<void, shared::error::CoreError> run_duplicate_identity_pool(
    std::size_t workers, const DuplicateIdentityPoolWork& work, DuplicateIdentityPoolCounters& counters,
    std::vector<std::optional<platform::host::FileIdentity>>& slots, std::optional<std::string>& first_error);

struct DuplicateIdentityStep {
  std::vector<std::uint32_t> kept;  // the candidates kept, in their order
  std::uint64_t identity_hints = 0;
  std::uint64_t identity_hints_verified = 0;
  std::uint64_t identity_workers = 0;
  std::uint64_t identity_peak_in_flight = 0;
  std::uint64_t aliases_filtered = 0;
  std::uint64_t identity_unavailable = 0;
  std::vector<std::uint32_t> unavailable;  // the positions of those, in candidate order
};

// `candidates`: table positions of the files sharing a size with another, by
// size, device and inode (group_candidates_by_size's order). Every candidate's hint is its listed identity; those whose
// hint another candidate of their size shares are read again from an open
// file on the pool (`identity_workers` wide). A candidate without an identity
// is dropped (counted unavailable), and of the candidates of one identity the
// first in path order stays (the others counted as aliases); sizes left with a single
// candidate drop out. `report` gets every candidate not read on the pool, for
// the progress, and the pool reports each file it reads to `report_path`.
// Cancellation ends the step as OperationCancelled.
[[nodiscard]] std::expected<DuplicateIdentityStep, shared::error::CoreError> resolve_duplicate_candidate_identities(
    const DuplicateScanTable& table, std::vector<std::uint32_t> candidates, std::uint64_t identity_workers,
    const std::atomic<bool>& cancelled, const std::function<void(std::uint32_t position)>& report_candidate,
    const std::function<void(std::string_view path)>& report_path);

}  // namespace quillmere::core::storage::duplicates
