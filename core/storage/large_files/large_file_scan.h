#pragma once

// The large-file scan: every file of at least 50 MiB on disk below the
// requested roots, found by the parallel tree walk (or by a drive's file
// layout, where the platform reads one, and walked as the disk analysis walks
// when the root cannot be listed and the user asked for a complete scan),
// checked one by one and kept in a per-root index. The requested minimum
// narrows the result later; the scan itself always collects from the fixed
// floor, the smallest file the walk keeps, so that a lower minimum never needs
// a second pass.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/filesystem/storage_traversal.h"
#include "core/shared/error/core_error.h"
#include "core/shared/progress/scan_progress_event.h"
#include "core/shared/protected_paths/protected_paths.h"
#include "core/storage/records/analysis_records.h"
#include "platform/host/clock.h"
#include "platform/host/entry_owner.h"
#include "platform/host/file_layout_listing.h"

namespace quillmere::core::shared::operations {
class OperationCoordinator;
}
namespace quillmere::core::shared::progress {
class ScanProgressTracker;
}

namespace quillmere::core::storage::large_files {

inline constexpr std::uint64_t kLargeFileCandidateFloorBytes = filesystem::kLargeFileThresholdBytes;

// The walk that streams a root's candidates to the scan; no large-fetch request to fall back from, so one label.
inline constexpr std::string_view kLargeFileStrategyWalk = "posix_resident_stream_v1";
inline constexpr std::string_view kLargeFileStrategyTraversal = "generic_read_dir_candidates";
inline constexpr std::string_view kLargeFileLabelExcludedRoot = "excluded_root";
inline constexpr std::string_view kLargeFileLabelMixed = "mixed";
inline constexpr std::string_view kLargeFileScanPathUsed = "used";
inline constexpr std::string_view kLargeFileScanPathTraversal = "genericTraversal";
inline constexpr std::string_view kLargeFileFallbackNativeFailed = "native_failed";

enum class LargeFileScanMode : std::uint8_t { quick, complete };

// What one root's scan did, and the same folded over all roots.
struct LargeFileRootStats {
  std::string strategy;
  std::string scan_path;
  std::uint64_t native_directory_reads = 0;
  std::uint64_t candidate_count = 0;
  std::uint64_t consumer_ms = 0;
  std::uint64_t producer_backpressure_ms = 0;
  std::uint64_t peak_in_flight_candidates = 0;
  std::uint64_t scan_elapsed_ms = 0;
  std::uint64_t collect_elapsed_ms = 0;
  std::optional<std::string> fallback_reason;
  bool operator==(const LargeFileRootStats&) const = default;
};

// Labels: taken when none is set, kept when equal, "mixed" once two differ.
// Counters add (saturating), the in-flight peak takes the larger, the first
// fallback reason stays.
void merge_large_file_root_stats(LargeFileRootStats& accumulated, const LargeFileRootStats& root);

// Canonical, link-free directories without duplicates, in path order; InvalidInput otherwise.
[[nodiscard]] std::expected<std::vector<std::string>, shared::error::CoreError> resolve_large_file_scan_roots(
    const std::vector<std::string>& requested_roots);

// --- one root: the walk, or a volume's listing of its candidates ------------

// Whether a path is protected for the large-file scan (file mode).
using LargeFileProtectionCheck = std::function<bool(std::string_view path)>;

struct LargeFileCandidateContext {
  filesystem::DirectoryRecord root_totals;
  std::string root;
  shared::progress::ScanProgressTracker* tracker = nullptr;
  std::stop_token cancel;
  std::vector<std::string> exclusion_roots;
  std::uint64_t minimum_bytes = 0;
  bool report_progress = false;
  LargeFileProtectionCheck is_protected;
  std::uint64_t valid_count = 0;
  // Where the skipped candidates are noted with their reason; none kept when null.
  filesystem::SkippedEntryLog* skipped_entries = nullptr;
};

// Fails with OperationFailed and "failed to read scan-root metadata: <system text>".
[[nodiscard]] std::expected<LargeFileCandidateContext, shared::error::CoreError> new_large_file_candidate_context(
    std::string root, std::uint64_t minimum_bytes, std::uint64_t scanned_at_ms,
    shared::progress::ScanProgressTracker* tracker, std::stop_token cancel, bool report_progress,
    std::vector<std::string> exclusion_roots, LargeFileProtectionCheck is_protected);

// Checks one candidate the walk or a listing found and stores it when it qualifies.
// Only a set cancellation (OperationCancelled) or a broken index fails.
[[nodiscard]] std::expected<void, shared::error::CoreError> accept_large_file_candidate(
    LargeFileCandidateContext& context, filesystem::InMemoryIndex& index, const std::string& path);

// A listing's answer for one root: its summary once it delivered the root's
// candidates; nothing when the root is not one it reads (not a volume root,
// switched off, or it gave up before delivering any), and the walk then takes
// the root; or its error.
using LargeFileCandidateAnswer = std::expected<std::optional<platform::host::LargeFileCandidateSummary>,
                                               platform::host::LargeFileCandidateScanError>;
using LargeFileCandidateProducer = std::function<LargeFileCandidateAnswer(
    const platform::host::LargeFileCandidateRequest&, const platform::host::LargeFileCandidateSink&)>;

// Candidates are collected from kLargeFileCandidateFloorBytes, whatever the result's minimum.
struct LargeFileRootScanRequest {
  std::string root;
  std::uint64_t scanned_at_ms = 0;
  filesystem::FilesystemChangeToken change_token;
  shared::progress::ScanProgressTracker* tracker = nullptr;
  std::stop_token cancel;
  std::vector<std::string> exclusion_roots;
  LargeFileProtectionCheck is_protected;
  // Whether any entry of a directory can be protected; entries of other
  // directories skip the check. Null: check all.
  std::function<bool(std::string_view directory)> may_hold_protected;
  // Offered the root first where set; a root it declines, or every root when
  // empty, is read by the parallel tree walk.
  LargeFileCandidateProducer producer;
  // Where what the scan skips is noted with its reason, so the page can say what and why.
  filesystem::SkippedEntryLog* skipped_entries = nullptr;
};

struct LargeFileRootScanCompleted {
  filesystem::InMemoryIndex index;
  filesystem::DirectoryRecord root_record;
  platform::host::LargeFileCandidateSummary summary;
  std::uint64_t valid_count = 0;
};
// The root could not be listed; the reason is the listing's text.
struct LargeFileRootScanUnavailable {
  std::string reason;
};
// "operation cancelled" (and `cancelled`), or "failed to consume the candidate stream: <cause>".
struct LargeFileRootScanFailed {
  std::string text;
  bool cancelled = false;
};
using LargeFileRootScanOutcome =
    std::variant<LargeFileRootScanCompleted, LargeFileRootScanUnavailable, LargeFileRootScanFailed>;

// `clock` (the program's) measures the time the candidates' consumer took.
[[nodiscard]] LargeFileRootScanOutcome scan_large_files_with_platform(LargeFileRootScanRequest request,
                                                                      const platform::host::Clock& clock);

// --- the whole scan ----------------------------------------------------------

// What one scan works with besides the program's coordinator.
struct LargeFileScanContext {
  // Receives every "large-files-progress" report, already re-based onto the whole scan.
  std::function<void(const shared::progress::ScanProgressEvent&)> emit_progress;
  // The protected locations of this machine; read from the host when absent.
  std::optional<shared::protected_paths::HostProtectionContext> protection;
  // The fast path that lists a whole volume's large files in one pass, where the platform has
  // one; a root it declines, and every root without it, is walked.
  LargeFileCandidateProducer producer;
  // Whom the files are marked for as deletable or not; the account this process acts as when absent.
  std::optional<platform::host::ActingUser> user;
};

// Everything the scan found, before the result is narrowed to the requested
// minimum: candidates of each root by size descending then path, in root order.
struct LargeFileScanOutput {
  std::vector<std::string> display_roots;
  std::uint64_t scanned_at_ms = 0;
  LargeFileScanMode mode = LargeFileScanMode::complete;
  std::uint64_t requested_minimum_bytes = 0;
  std::uint64_t skipped_count = 0;
  // The first skipped entries (bounded) with their reasons, by path; the count covers all.
  std::vector<filesystem::SkippedEntry> skipped_entries;
  std::vector<analysis::LargeFileEntry> candidates;
  LargeFileRootStats stats;
};

// One operation of kind large_files on `coordinator`. Quick mode fails with reason
// quickScanUnavailable when a root's listing fails; complete mode walks that root instead.
// `clock` is the program's: its wall time stamps the scan, its steady time the progress and the
// elapsed times of the log lines.
[[nodiscard]] std::expected<LargeFileScanOutput, shared::error::CoreError> run_large_file_scan(
    const std::vector<std::string>& roots, std::uint64_t minimum_bytes, LargeFileScanMode mode,
    const std::vector<std::string>& excluded_paths, shared::operations::OperationCoordinator& coordinator,
    const platform::host::Clock& clock, const LargeFileScanContext& context = {});

// Sets the cancellation of the running or queued large-file scan.
void cancel_large_file_scan(shared::operations::OperationCoordinator& coordinator);

}  // namespace quillmere::core::storage::large_files
