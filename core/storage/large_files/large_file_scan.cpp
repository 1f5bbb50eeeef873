#include "core/storage/large_files/large_file_scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>

#include "base/numeric/saturating.h"
#include "base/text/utf8_text.h"
#include "core/filesystem/display_path.h"
#include "core/filesystem/metadata_identity.h"
#include "core/filesystem/path_relations.h"
#include "core/filesystem/scan_exclusions.h"
#include "core/filesystem/scan_log.h"
#include "core/filesystem/tracker_progress.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/paths/host_path.h"
#include "core/shared/progress/scan_progress_tracker.h"
#include "core/shared/protected_paths/host_context.h"
#include "core/storage/analysis/scan_protection.h"
#include "core/storage/index/result_assembly.h"
#include "core/storage/large_files/large_file_session.h"
#include "platform/error/bounded_text.h"
#include "platform/error/io_error.h"
#include "platform/host/entry_metadata.h"
#include "platform/host/entry_owner.h"
#include "platform/host/file_system.h"
#include "platform/host/heap_memory.h"
#include "platform/host/paths.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::core::storage::large_files {
namespace {

namespace fsys = quillmere::core::filesystem;
namespace host = quillmere::platform::host;
using base::numeric::saturating_add;
using shared::error::CoreError;
using shared::error::CoreErrorCode;
using shared::error::make_core_error;
using shared::progress::ScanProgressStage;
using shared::protected_paths::ProtectionMode;

constexpr std::string_view kTraversalTarget = "quillmere_core::storage::traversal";
constexpr std::string_view kCancelledText = "operation cancelled";
constexpr std::string_view kStreamFailurePrefix = "failed to consume the candidate stream: ";

void log_traversal(fsys::ScanLogLevel level, const std::string& line) { fsys::scan_log(level, kTraversalTarget, line); }

CoreError invalid_root(std::string text) { return make_core_error(CoreErrorCode::InvalidInput, std::move(text)); }

void merge_label(std::string& accumulated, const std::string& root) {
  if (accumulated.empty()) {
    accumulated = root;
  } else if (accumulated != root) {
    accumulated = std::string(kLargeFileLabelMixed);
  }
}

}  // namespace

void merge_large_file_root_stats(LargeFileRootStats& accumulated, const LargeFileRootStats& root) {
  merge_label(accumulated.strategy, root.strategy);
  merge_label(accumulated.scan_path, root.scan_path);
  accumulated.native_directory_reads = saturating_add(accumulated.native_directory_reads, root.native_directory_reads);
  accumulated.candidate_count = saturating_add(accumulated.candidate_count, root.candidate_count);
  accumulated.consumer_ms = saturating_add(accumulated.consumer_ms, root.consumer_ms);
  accumulated.producer_backpressure_ms =
      saturating_add(accumulated.producer_backpressure_ms, root.producer_backpressure_ms);
  accumulated.scan_elapsed_ms = saturating_add(accumulated.scan_elapsed_ms, root.scan_elapsed_ms);
  accumulated.collect_elapsed_ms = saturating_add(accumulated.collect_elapsed_ms, root.collect_elapsed_ms);
  accumulated.peak_in_flight_candidates =
      std::max(accumulated.peak_in_flight_candidates, root.peak_in_flight_candidates);
  if (!accumulated.fallback_reason) accumulated.fallback_reason = root.fallback_reason;
}

std::expected<std::vector<std::string>, CoreError> resolve_large_file_scan_roots(
    const std::vector<std::string>& requested_roots) {
  if (requested_roots.empty()) return std::unexpected(invalid_root("at least one large-file scan root is required"));
  std::vector<std::filesystem::path> accepted;
  for (const auto& text : requested_roots) {
    if (base::text::trim_unicode_white_space(text).empty() || !std::filesystem::path(text).is_absolute()) {
      return std::unexpected(invalid_root("large-file scan roots must be absolute directories"));
    }
    auto canonical = host::canonicalize_path_without_links(std::filesystem::path(text));
    if (!canonical) {
      return std::unexpected(
          invalid_root("invalid large-file scan root path=" + text + " error=" + canonical.error().diagnostic));
    }
    const auto status = host::status(*canonical);
    if (!status || !status->is_directory()) {
      return std::unexpected(invalid_root("large-file scan root is not a directory: " + canonical->string()));
    }
    const bool seen = std::ranges::any_of(accepted, [&](const std::filesystem::path& root) {
      return shared::paths::platform_paths_equal(root, *canonical);
    });
    if (!seen) accepted.push_back(std::move(*canonical));
  }
  // Component by component, so "/a/b" sorts before "/a-b".
  std::ranges::sort(accepted);
  std::vector<std::string> roots;
  roots.reserve(accepted.size());
  for (auto& root : accepted) roots.push_back(root.string());
  return roots;
}

std::expected<LargeFileCandidateContext, shared::error::CoreError> new_large_file_candidate_context(
    std::string root, std::uint64_t minimum_bytes, std::uint64_t scanned_at_ms,
    shared::progress::ScanProgressTracker* tracker, std::stop_token cancel, bool report_progress,
    std::vector<std::string> exclusion_roots, LargeFileProtectionCheck is_protected) {
  if (const auto metadata = host::read_path_metadata(root); !metadata) {
    return std::unexpected(
        shared::error::make_core_error(shared::error::CoreErrorCode::OperationFailed,
                                       "failed to read scan-root metadata: " + metadata.error().message));
  }
  LargeFileCandidateContext context;
  context.root_totals.scanned_at_ms = scanned_at_ms;
  context.root = std::move(root);
  context.tracker = tracker;
  context.cancel = std::move(cancel);
  context.exclusion_roots = std::move(exclusion_roots);
  context.minimum_bytes = minimum_bytes;
  context.report_progress = report_progress;
  context.is_protected = std::move(is_protected);
  return context;
}

std::expected<void, shared::error::CoreError> accept_large_file_candidate(LargeFileCandidateContext& context,
                                                                          fsys::InMemoryIndex& index,
                                                                          const std::string& path) {
  if (context.cancel.stop_requested()) {
    return std::unexpected(
        shared::error::make_core_error(shared::error::CoreErrorCode::OperationCancelled, std::string(kCancelledText)));
  }
  if (fsys::path_matches_any_scan_exclusion(context.exclusion_roots, path)) return {};
  const auto skip = [&context, &path](fsys::SkipReason reason) -> std::expected<void, shared::error::CoreError> {
    context.root_totals.skipped_count = saturating_add(context.root_totals.skipped_count, 1);
    if (context.skipped_entries != nullptr) context.skipped_entries->note(path, reason);
    return {};
  };
  if (!fsys::path_is_within(path, context.root)) return skip(fsys::SkipReason::link);
  if (context.is_protected && context.is_protected(path)) return skip(fsys::SkipReason::protectedPath);
  const auto metadata = host::read_path_metadata(path);
  if (!metadata) return skip(fsys::SkipReason::unreadable);
  if ((metadata->attributes & host::kPhysicalDirectoryMask) != 0) return skip(fsys::SkipReason::link);
  // Judged by what the file occupies: a sparse file of holes is not large.
  if (metadata->allocated_bytes < context.minimum_bytes) return {};
  const fsys::LargeFileRecord record{fsys::metadata_modified_millis(*metadata), metadata->allocated_bytes,
                                     metadata->logical_bytes};
  // The same file listed twice (a listing that restarted) is counted once.
  if (!fsys::insert_large_file_index_record_if_absent(index, path, record)) return {};
  if (context.report_progress && context.tracker != nullptr) {
    context.tracker->count_scanned_entry(ScanProgressStage::analyzing, path, metadata->allocated_bytes);
  }
  auto& totals = context.root_totals;
  totals.allocated_bytes = saturating_add(totals.allocated_bytes, metadata->allocated_bytes);
  totals.logical_bytes = saturating_add(totals.logical_bytes, metadata->logical_bytes);
  totals.file_count = saturating_add(totals.file_count, 1);
  context.valid_count = saturating_add(context.valid_count, 1);
  return {};
}

namespace {

// Counts the directories the walk takes up. The walk's own path and file
// reports stay out of the large-file progress, which counts the files found.
class DirectoryCounter final : public fsys::TraversalProgress {
 public:
  void reset_counts() override {}
  void directory_entered(std::string_view) override { directories_.fetch_add(1, std::memory_order_relaxed); }
  void entries_counted(std::string_view, std::uint64_t, std::uint64_t) override {}
  [[nodiscard]] std::uint64_t directories() const { return directories_.load(); }

 private:
  std::atomic<std::uint64_t> directories_{0};
};

// The root walked by the parallel tree walk, which lists the directories and
// reads the entries' metadata on many workers at once and keeps every file
// that occupies at least the floor. Those files are then offered to the
// consumer one at a time on this thread, in path order, as a volume's listing
// offers its candidates: the same checks, counts and progress whichever read the root.
LargeFileRootScanOutcome walk_large_file_candidates(const LargeFileRootScanRequest& request,
                                                    LargeFileCandidateContext& context, fsys::InMemoryIndex index,
                                                    const platform::host::Clock& clock) {
  // A root that cannot be listed makes the walk unavailable, not an empty root.
  if (auto opened = host::open_directory_at(host::kNoDescriptor, request.root.c_str()); !opened) {
    return LargeFileRootScanUnavailable{fsys::scan_root_enumeration_failure(opened.error())};
  }
  DirectoryCounter directories;
  fsys::TraversalRequest walk;
  walk.root = request.root;
  walk.protection_mode = shared::protected_paths::ProtectionMode::file;
  walk.scanned_at_ms = request.scanned_at_ms;
  walk.change_token = fsys::ChangeTokenUnavailable{};
  walk.progress = &directories;
  walk.cancel = request.cancel;
  walk.exclusion_roots = request.exclusion_roots;
  walk.skipped_entries = request.skipped_entries;
  if (request.is_protected) {
    walk.is_protected = [&request](std::string_view entry, shared::protected_paths::ProtectionMode) {
      if (!request.is_protected(entry)) return false;
      // A protected directory is neither entered nor measured and counts as
      // skipped. A protected file is left to the consumer, which counts it
      // only when it is large enough to have been a candidate at all.
      const auto metadata = host::read_path_metadata(std::string(entry));
      return metadata && metadata->is_directory();
    };
    walk.may_hold_protected = request.may_hold_protected;
  }
  auto walked = fsys::analyze_by_traversal(std::move(walk));
  if (!walked) {
    if (walked.error().code == CoreErrorCode::OperationCancelled || request.cancel.stop_requested()) {
      return LargeFileRootScanFailed{std::string(kCancelledText), true};
    }
    return LargeFileRootScanFailed{walked.error().diagnostic};
  }

  // A candidate is long enough; the consumer then asks that it occupy enough.
  std::vector<std::string> candidates;
  walked->index.large_files.for_each([&](std::string_view path, const fsys::LargeFileRecord& record) {
    if (record.logical_bytes >= kLargeFileCandidateFloorBytes) candidates.emplace_back(path);
  });
  std::ranges::sort(candidates);
  host::LargeFileCandidateSummary summary;
  summary.strategy = std::string(kLargeFileStrategyWalk);
  summary.native_directory_reads = directories.directories();
  platform::host::MonotonicTime::duration consumer{};
  for (const auto& path : candidates) {
    const auto started = clock.now();
    if (auto accepted = accept_large_file_candidate(context, index, path); !accepted) {
      if (request.cancel.stop_requested()) return LargeFileRootScanFailed{std::string(kCancelledText), true};
      return LargeFileRootScanFailed{std::string(kStreamFailurePrefix) + accepted.error().diagnostic};
    }
    consumer += clock.now() - started;
    summary.candidate_count = saturating_add(summary.candidate_count, 1);
  }
  summary.consumer_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(consumer).count());
  summary.producer_backpressure_ms = summary.consumer_ms;
  summary.peak_in_flight_candidates = summary.candidate_count != 0 ? 1 : 0;
  context.root_totals.skipped_count =
      saturating_add(context.root_totals.skipped_count, walked->root_record.skipped_count);
  if (!index.directories.insert(request.root, context.root_totals)) {
    return LargeFileRootScanFailed{std::string(kStreamFailurePrefix) +
                                   std::string(fsys::kDuplicateDirectoryRecordText)};
  }
  return LargeFileRootScanCompleted{std::move(index), context.root_totals, std::move(summary), context.valid_count};
}

}  // namespace

LargeFileRootScanOutcome scan_large_files_with_platform(LargeFileRootScanRequest request,
                                                        const platform::host::Clock& clock) {
  const std::stop_token cancel = request.cancel;
  const auto fail = [&cancel](const std::string& text) -> LargeFileRootScanOutcome {
    if (cancel.stop_requested()) return LargeFileRootScanFailed{std::string(kCancelledText), true};
    return LargeFileRootScanFailed{std::string(kStreamFailurePrefix) + text};
  };
  fsys::InMemoryIndex index;
  index.change_token = request.change_token;
  auto context =
      new_large_file_candidate_context(request.root, kLargeFileCandidateFloorBytes, request.scanned_at_ms,
                                       request.tracker, cancel, true, request.exclusion_roots, request.is_protected);
  if (!context) return fail(context.error().diagnostic);
  context->skipped_entries = request.skipped_entries;
  if (!request.producer) return walk_large_file_candidates(request, *context, std::move(index), clock);

  host::LargeFileCandidateRequest listing;
  listing.root = request.root;
  listing.minimum_bytes = kLargeFileCandidateFloorBytes;
  listing.excluded_paths = request.exclusion_roots;
  listing.is_cancelled = [&cancel] { return cancel.stop_requested(); };
  if (request.is_protected) {
    listing.is_protected_directory = [&request](std::string_view path) { return request.is_protected(path); };
  }
  const host::LargeFileCandidateSink sink = [&](std::string path) -> std::expected<void, std::string> {
    if (auto accepted = accept_large_file_candidate(*context, index, path); !accepted) {
      return std::unexpected(std::move(accepted.error().diagnostic));
    }
    return {};
  };
  auto listed = request.producer(listing, sink);
  if (!listed) {
    return std::visit(
        [&](const auto& error) -> LargeFileRootScanOutcome {
          using E = std::decay_t<decltype(error)>;
          if constexpr (std::is_same_v<E, host::LargeFileCandidatesCancelled>) {
            return LargeFileRootScanFailed{std::string(kCancelledText), true};
          } else if constexpr (std::is_same_v<E, host::LargeFileCandidatesFailed>) {
            return LargeFileRootScanUnavailable{error.text};
          } else {
            return fail(error.text);
          }
        },
        listed.error());
  }
  // Declined before it delivered anything: the context is as new, and the walk takes the root.
  if (!listed->has_value()) return walk_large_file_candidates(request, *context, std::move(index), clock);
  context->root_totals.skipped_count = saturating_add(context->root_totals.skipped_count, (*listed)->skipped_count);
  if (!index.directories.insert(request.root, context->root_totals)) {
    return fail(std::string(fsys::kDuplicateDirectoryRecordText));
  }
  return LargeFileRootScanCompleted{std::move(index), context->root_totals, std::move(**listed), context->valid_count};
}

namespace {

std::string mode_text(LargeFileScanMode mode) { return mode == LargeFileScanMode::quick ? "quick" : "complete"; }

}  // namespace

std::expected<LargeFileScanOutput, CoreError> run_large_file_scan(const std::vector<std::string>& roots,
                                                                  std::uint64_t minimum_bytes, LargeFileScanMode mode,
                                                                  const std::vector<std::string>& excluded_paths,
                                                                  shared::operations::OperationCoordinator& coordinator,
                                                                  const platform::host::Clock& clock,
                                                                  const LargeFileScanContext& context) {
  // Declared first, so it runs last: what the scan's structures and workers freed goes back to
  // the system once they are gone, instead of holding the process at the scan's peak.
  const platform::host::HeapRelease release_heap_on_return;
  auto guard = coordinator.begin_operation(shared::operations::OperationKind::large_files);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const auto started = clock.now();
  const std::string operation_id = std::to_string(guard->operation_id());
  const std::stop_token cancel = guard->cancellation_token();

  auto resolved = resolve_large_file_scan_roots(roots);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const std::uint64_t scanned_at = clock.unix_ms();
  const std::uint64_t result_minimum = std::max(minimum_bytes, kLargeFileCandidateFloorBytes);
  const auto protection_context =
      context.protection ? *context.protection : shared::protected_paths::current_host_protection_context();

  LargeFileScanOutput output;
  output.scanned_at_ms = scanned_at;
  output.mode = mode;
  output.requested_minimum_bytes = minimum_bytes;
  fsys::SkippedEntryLog skipped_entries;
  shared::progress::LargeFilesProgressState base;
  base.root_count = resolved->size();
  base.scan_started = started;

  for (std::size_t i = 0; i < resolved->size(); ++i) {
    const std::string& root = (*resolved)[i];
    if (cancel.stop_requested()) return std::unexpected(shared::error::operation_cancelled_core_error());
    base.finished_roots = i;
    const auto emit = context.emit_progress;
    auto tracker = shared::progress::new_scan_progress_tracker(
        guard->operation_id(),
        [emit, base, clock](const shared::progress::ScanProgressEvent& event) {
          if (emit) emit(shared::progress::rebase_large_files_progress(base, event, clock.now()));
        },
        1, clock);

    auto exclusions = fsys::resolve_storage_scan_exclusions(root, excluded_paths);
    if (!exclusions) return std::unexpected(std::move(exclusions.error()));
    // Other roots inside this one are measured in their own turn, never twice.
    std::vector<std::string> exclusion_roots = exclusions->roots;
    const std::uint64_t delegated = fsys::scan_exclusions_for_root(exclusion_roots, root, *resolved);
    log_traversal(fsys::ScanLogLevel::info,
                  "large_file_scan_started delegated_roots=" + std::to_string(delegated) +
                      " root_index=" + std::to_string(i) + " root_count=" + std::to_string(resolved->size()) +
                      " operation_id=" + operation_id + " platform=" + std::string(fsys::kScanLogPlatform) +
                      " root=" + fsys::bounded_display_path(root) + " mode=" + mode_text(mode) +
                      " requested_minimum_bytes=" + std::to_string(minimum_bytes) +
                      " result_minimum_bytes=" + std::to_string(result_minimum) +
                      " candidate_floor_bytes=" + std::to_string(kLargeFileCandidateFloorBytes) +
                      " requested_exclusions=" + std::to_string(exclusions->requested_count) +
                      " active_exclusions=" + std::to_string(exclusions->root_count) +
                      " unavailable_exclusions=" + std::to_string(exclusions->missing_count) +
                      " out_of_scope_exclusions=" + std::to_string(exclusions->outside_count));

    LargeFileRootStats root_stats;
    if (fsys::path_matches_any_scan_exclusion(exclusion_roots, root)) {
      log_traversal(fsys::ScanLogLevel::info, "large_file_scan_root_excluded operation_id=" + operation_id +
                                                  " root=" + fsys::bounded_display_path(root) + " outcome=pruned");
      root_stats.strategy = std::string(kLargeFileLabelExcludedRoot);
      root_stats.scan_path = std::string(kLargeFileLabelExcludedRoot);
      merge_large_file_root_stats(output.stats, root_stats);
      tracker->complete_scan_progress_step(ScanProgressStage::analyzing, root, 0);
      continue;
    }

    tracker->report_scan_progress_path(ScanProgressStage::analyzing, root);
    const auto root_started = clock.now();
    const analysis::ScanProtection protection(protection_context, root);
    const LargeFileProtectionCheck is_protected = [&protection](std::string_view path) {
      return protection.is_protected(path, shared::protected_paths::ProtectionMode::file);
    };
    LargeFileRootScanRequest request;
    request.root = root;
    request.scanned_at_ms = scanned_at;
    request.change_token = fsys::ChangeTokenUnavailable{};
    request.tracker = tracker.get();
    request.cancel = cancel;
    request.exclusion_roots = exclusion_roots;
    request.is_protected = is_protected;
    // Inside a place protected for files every entry is protected; elsewhere
    // only the directories the protection names can hold a protected entry.
    const auto root_class =
        shared::protected_paths::classify_protected_system_path(root, root, ProtectionMode::file, protection_context);
    const bool check_everywhere = root_class != shared::protected_paths::ProtectedPathClass::unprotected &&
                                  root_class != shared::protected_paths::ProtectedPathClass::volume_root;
    request.may_hold_protected = [&protection, check_everywhere](std::string_view directory) {
      return check_everywhere || protection.may_hold_protected(directory);
    };
    request.producer = context.producer;
    request.skipped_entries = &skipped_entries;
    auto outcome = scan_large_files_with_platform(std::move(request), clock);

    std::optional<fsys::InMemoryIndex> index;
    std::uint64_t skipped = 0;
    if (auto* failed = std::get_if<LargeFileRootScanFailed>(&outcome)) {
      if (failed->cancelled) return std::unexpected(shared::error::operation_cancelled_core_error());
      return std::unexpected(make_core_error(CoreErrorCode::OperationFailed, failed->text));
    }
    if (auto* completed = std::get_if<LargeFileRootScanCompleted>(&outcome)) {
      const auto& summary = completed->summary;
      log_traversal(fsys::ScanLogLevel::info,
                    "large_file_candidate_scan_finished native_directory_reads=" +
                        std::to_string(summary.native_directory_reads) + " root=" + fsys::bounded_display_path(root) +
                        " operation_id=" + operation_id +
                        " platform=" + std::string(fsys::scan_log_platform_of(summary.strategy)) +
                        " mode=" + mode_text(mode) + " strategy=" + summary.strategy +
                        " candidate_count=" + std::to_string(summary.candidate_count) +
                        " valid_count=" + std::to_string(completed->valid_count) +
                        " skipped_count=" + std::to_string(completed->root_record.skipped_count) +
                        " producer_backpressure_ms=" + std::to_string(summary.producer_backpressure_ms) +
                        " peak_in_flight_candidates=" + std::to_string(summary.peak_in_flight_candidates) +
                        " elapsed_ms=" + std::to_string(clock.elapsed_ms(root_started)));
      root_stats.strategy = summary.strategy;
      root_stats.scan_path = std::string(kLargeFileScanPathUsed);
      root_stats.native_directory_reads = summary.native_directory_reads;
      root_stats.candidate_count = summary.candidate_count;
      root_stats.consumer_ms = summary.consumer_ms;
      root_stats.producer_backpressure_ms = summary.producer_backpressure_ms;
      root_stats.peak_in_flight_candidates = summary.peak_in_flight_candidates;
      skipped = completed->root_record.skipped_count;
      index = std::move(completed->index);
    } else {
      const std::string& reason = std::get<LargeFileRootScanUnavailable>(outcome).reason;
      if (mode == LargeFileScanMode::quick) {
        log_traversal(fsys::ScanLogLevel::warn,
                      "large_file_quick_scan_unavailable root=" + fsys::bounded_display_path(root) +
                          " operation_id=" + operation_id + " platform=" + std::string(fsys::kScanLogPlatform) +
                          " reason=provider_failed error=" + platform::error::bounded_message_text(reason));
        CoreError error = make_core_error(CoreErrorCode::OperationFailed, "quick large-file scan unavailable");
        error.reason = shared::error::CoreErrorReason::QuickScanUnavailable;
        return std::unexpected(std::move(error));
      }
      log_traversal(fsys::ScanLogLevel::warn,
                    "large_file_complete_scan_fallback root=" + fsys::bounded_display_path(root) +
                        " operation_id=" + operation_id + " platform=" + std::string(fsys::kScanLogPlatform) +
                        " reason=native_failed error=" + platform::error::bounded_message_text(reason));
      tracker->reset_scan_progress_counts();
      fsys::TrackerProgress progress(*tracker);
      fsys::TraversalRequest walk;
      walk.root = root;
      walk.protection_mode = shared::protected_paths::ProtectionMode::file;
      walk.scanned_at_ms = scanned_at;
      walk.change_token = fsys::ChangeTokenUnavailable{};
      walk.progress = &progress;
      walk.cancel = cancel;
      walk.exclusion_roots = exclusion_roots;
      walk.skipped_entries = &skipped_entries;
      walk.is_protected = [&protection](std::string_view entry, shared::protected_paths::ProtectionMode m) {
        return protection.is_protected(entry, m);
      };
      auto walked = fsys::analyze_by_traversal(std::move(walk));
      if (!walked) return std::unexpected(std::move(walked.error()));
      root_stats.strategy = std::string(kLargeFileStrategyTraversal);
      root_stats.scan_path = std::string(kLargeFileScanPathTraversal);
      root_stats.fallback_reason = std::string(kLargeFileFallbackNativeFailed);
      skipped = walked->root_record.skipped_count;
      index = std::move(walked->index);
    }
    root_stats.scan_elapsed_ms = clock.elapsed_ms(root_started);
    auto entries = index::list_large_file_entries(index->large_files, root);
    root_stats.collect_elapsed_ms = clock.elapsed_ms(root_started);
    output.candidates.insert(output.candidates.end(), std::make_move_iterator(entries.begin()),
                             std::make_move_iterator(entries.end()));
    output.skipped_count = saturating_add(output.skipped_count, skipped);
    merge_large_file_root_stats(output.stats, root_stats);
    const auto snapshot = tracker->snapshot(ScanProgressStage::analyzing, root);
    base.finished_items = saturating_add(base.finished_items, snapshot.items_scanned);
    base.finished_bytes = saturating_add(base.finished_bytes, snapshot.bytes_scanned);
    tracker->complete_scan_progress_step(ScanProgressStage::analyzing, root, 0);
    tracker->report_scan_progress_stage(ScanProgressStage::analyzing, root);
  }
  if (cancel.stop_requested()) return std::unexpected(shared::error::operation_cancelled_core_error());
  // A file the user may not delete is listed, marked, so that it is neither offered nor tried.
  const auto user = context.user ? *context.user : platform::host::current_acting_user();
  for (auto& entry : output.candidates) {
    auto refusal = platform::host::entry_removal_refusal(std::filesystem::path(analysis::native_path_of(entry)), user);
    if (refusal) entry.delete_refusal = *refusal;
  }
  output.skipped_entries = skipped_entries.take();
  for (const auto& root : *resolved) output.display_roots.push_back(fsys::display_path_text(root));
  // The counts of the result the command builds from these candidates: the
  // files at the result minimum, and those of them the result lists.
  const auto total_count = static_cast<std::uint64_t>(std::ranges::count_if(
      output.candidates, [&](const analysis::LargeFileEntry& entry) { return entry.bytes >= result_minimum; }));
  const std::uint64_t returned_count = std::min<std::uint64_t>(total_count, kLargeFileVisibleLimit);
  log_traversal(fsys::ScanLogLevel::info,
                "large_file_scan_finished operation_id=" + operation_id +
                    " platform=" + std::string(fsys::scan_log_platform_of(output.stats.strategy)) +
                    " root_count=" + std::to_string(resolved->size()) + " mode=" + mode_text(mode) +
                    " strategy=" + output.stats.strategy + " total_count=" + std::to_string(total_count) +
                    " returned_count=" + std::to_string(returned_count) + " skipped_count=" +
                    std::to_string(output.skipped_count) + " elapsed_ms=" + std::to_string(clock.elapsed_ms(started)));
  guard->mark_completed();
  return output;
}

void cancel_large_file_scan(shared::operations::OperationCoordinator& coordinator) {
  coordinator.cancel_operation_of_kind(shared::operations::OperationKind::large_files);
}

}  // namespace quillmere::core::storage::large_files
