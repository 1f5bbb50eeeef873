#include "core/storage/analysis/service.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>
#include <unordered_map>

#include "core/filesystem/display_path.h"
#include "core/filesystem/metadata_identity.h"
#include "core/filesystem/path_relations.h"
#include "core/filesystem/scan_exclusions.h"
#include "core/filesystem/scan_log.h"
#include "core/filesystem/storage_traversal.h"
#include "core/filesystem/tracker_progress.h"
#include "base/text/utf8_text.h"
#include "core/shared/log/logger.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/paths/host_path.h"
#include "core/shared/progress/scan_progress_tracker.h"
#include "core/shared/protected_paths/host_context.h"
#include "core/storage/analysis/scan_protection.h"
#include "core/storage/analysis/session.h"
#include "core/storage/index/analysis_cache.h"
#include "core/storage/index/result_assembly.h"
#include "platform/error/bounded_text.h"
#include "platform/host/file_system.h"
#include "platform/host/heap_memory.h"
#include "platform/host/paths.h"
#include "platform/host/volumes.h"

namespace quillmere::core::storage::analysis {
namespace {

namespace fsys = quillmere::core::filesystem;
using shared::error::CoreError;
using shared::error::CoreErrorCode;
using shared::error::make_core_error;
using shared::progress::ScanProgressStage;

constexpr std::string_view kTraversalTarget = "quillmere_core::storage::traversal";
constexpr std::string_view kFolderSelectionTarget = "quillmere_lib::commands::folder_selection";
constexpr std::string_view kSystemDriveRoot = "/";

void log_traversal(fsys::ScanLogLevel level, const std::string& line) { fsys::scan_log(level, kTraversalTarget, line); }

// The context's journal, not owned; without one no volume has a journal.
std::shared_ptr<fsys::ChangeJournalApi> journal_of(const AnalysisServiceContext& c) {
  if (c.journal != nullptr) return {std::shared_ptr<void>(), c.journal};
  return fsys::make_unsupported_change_journal_api();
}

}  // namespace

std::string analysis_root_or_system_drive(const std::optional<std::string>& requested_root) {
  if (!requested_root || base::text::trim_unicode_white_space(*requested_root).empty()) return std::string(kSystemDriveRoot);
  return *requested_root;
}

std::expected<std::string, platform::error::PlatformError> validate_analysis_root(std::string_view root_text) {
  auto canonical = platform::host::canonicalize_path_without_links(std::filesystem::path(root_text));
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  return canonical->string();
}

fsys::FilesystemChangeToken capture_scan_change_token(fsys::ChangeJournalApi& journal, std::string_view root) {
  auto token = fsys::capture_filesystem_change_token(journal, root);
  if (!token) {
    log_traversal(fsys::ScanLogLevel::warn,
                  "filesystem_change_token_capture_failed platform=" + std::string(fsys::kScanLogPlatform) +
                      " error=" + platform::error::bounded_message_text(token.error().diagnostic));
    return fsys::ChangeTokenUnavailable{};
  }
  return *token;
}

namespace {

// The tree walk of an analysis: item protection, the scan's tracker and exclusions.
std::expected<fsys::TraversalResult, CoreError> walk_analysis_root(
    const std::string& root_path, std::uint64_t scanned_at, const fsys::FilesystemChangeToken& token,
    shared::progress::ScanProgressTracker& tracker, std::stop_token cancel,
    const std::vector<std::string>& exclusion_roots, const AnalysisServiceContext& context,
    fsys::SkippedEntryLog& skipped) {
  fsys::TrackerProgress progress(tracker);
  const ScanProtection protection(
      context.protection ? *context.protection : shared::protected_paths::current_host_protection_context(), root_path);
  fsys::TraversalRequest request;
  request.root = root_path;
  request.protection_mode = shared::protected_paths::ProtectionMode::item;
  request.scanned_at_ms = scanned_at;
  request.change_token = token;
  request.progress = &progress;
  request.cancel = cancel;
  request.exclusion_roots = exclusion_roots;
  request.skipped_entries = &skipped;
  request.is_protected = [&protection](std::string_view entry, shared::protected_paths::ProtectionMode mode) {
    return protection.is_protected(entry, mode);
  };
  request.may_hold_protected = [&protection](std::string_view directory) {
    return protection.may_hold_protected(directory);
  };
  auto walked = fsys::analyze_by_traversal(std::move(request));
  if (!walked) return std::unexpected(std::move(walked.error()));
  return std::move(*walked);
}

}  // namespace

CoreError core_error_from_platform_analysis_failure(const PlatformLayoutFailure& failure) {
  if (std::holds_alternative<PlatformLayoutCancelled>(failure)) {
    return shared::error::operation_cancelled_core_error();
  }
  return make_core_error(CoreErrorCode::OperationFailed, std::get<PlatformLayoutFailed>(failure).text);
}

std::expected<StorageAnalysisResult, CoreError> run_analysis_scan(const std::optional<std::string>& path, bool refresh,
                                                                  const std::vector<std::string>& excluded_paths,
                                                                  shared::operations::OperationCoordinator& coordinator,
                                                                  const platform::host::Clock& clock,
                                                                  const AnalysisServiceContext& context) {
  // Declared first, so it runs last: what the scan's structures and workers freed goes back to
  // the system once they are gone, instead of holding the process at the scan's peak.
  const platform::host::HeapRelease release_heap_on_return;
  auto guard = coordinator.begin_operation(shared::operations::OperationKind::analysis);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const auto started = clock.now();
  const std::string operation_id = std::to_string(guard->operation_id());

  const auto root = validate_analysis_root(analysis_root_or_system_drive(path));
  if (!root) return std::unexpected(make_core_error(CoreErrorCode::OperationFailed, root.error().diagnostic));
  if (const auto root_status = platform::host::status(*root); !root_status || !root_status->is_directory()) {
    return std::unexpected(make_core_error(CoreErrorCode::InvalidInput, "the analysis root must be a directory"));
  }
  auto exclusions = fsys::resolve_storage_scan_exclusions(*root, excluded_paths);
  if (!exclusions) return std::unexpected(std::move(exclusions.error()));
  for (const auto& excluded : exclusions->roots) {
    if (!fsys::path_is_within(*root, excluded)) continue;
    log_traversal(fsys::ScanLogLevel::info, "analysis_scan_root_excluded operation_id=" + operation_id +
                                                " root=" + fsys::bounded_display_path(*root) + " excluded_root=" +
                                                fsys::bounded_display_path(excluded) + " outcome=blocked");
    CoreError error = make_core_error(CoreErrorCode::InvalidInput, "the analysis root is excluded by scan preferences");
    error.reason = shared::error::CoreErrorReason::AnalysisRootExcluded;
    return std::unexpected(std::move(error));
  }
  log_traversal(fsys::ScanLogLevel::info, "analysis_scan_started operation_id=" + operation_id +
                                              " platform=" + std::string(fsys::kScanLogPlatform) +
                                              " root=" + fsys::bounded_display_path(*root) +
                                              " refresh=" + (refresh ? "true" : "false") +
                                              " requested_exclusions=" + std::to_string(exclusions->requested_count) +
                                              " active_exclusions=" + std::to_string(exclusions->root_count) +
                                              " unavailable_exclusions=" + std::to_string(exclusions->missing_count) +
                                              " out_of_scope_exclusions=" + std::to_string(exclusions->outside_count));

  const auto emit = context.emit_progress;
  auto tracker = shared::progress::new_scan_progress_tracker(
      guard->operation_id(),
      [emit](const shared::progress::ScanProgressEvent& event) {
        if (emit) emit(event);
      },
      0, clock);
  const std::stop_token cancel = guard->cancellation_token();
  // Without the program's cache every analysis walks its tree and keeps nothing for the next.
  index::AnalysisIndexCache scan_only_cache;
  index::AnalysisIndexCache& cache = context.cache != nullptr ? *context.cache : scan_only_cache;

  if (!refresh) {
    const auto needs_scan = cache.lookup(*root, exclusions->fingerprint, [&cancel] { return cancel.stop_requested(); });
    if (!needs_scan) return std::unexpected(needs_scan.error());
    if (!*needs_scan) {
      auto cached = cache.take_cached_analysis(*root);
      if (!cached) return std::unexpected(std::move(cached.error()));
      if (*cached) {
        guard->mark_completed();
        return std::move(**cached);
      }
    }
  }

  tracker->report_scan_progress_path(ScanProgressStage::analyzing, *root);
  const std::uint64_t scanned_at = clock.unix_ms();
  const auto revision = cache.read_revision();
  if (!revision) return std::unexpected(revision.error());
  auto token = capture_scan_change_token(*journal_of(context), *root);

  std::optional<fsys::TraversalResult> scanned;
  if (context.platform_layout) {
    const auto fast_started = clock.now();
    auto outcome = context.platform_layout(*root, scanned_at, token, *tracker, cancel, exclusions->roots);
    if (auto* cancelled = std::get_if<PlatformLayoutCancelled>(&outcome)) {
      return std::unexpected(core_error_from_platform_analysis_failure(*cancelled));
    }
    if (auto* failed = std::get_if<PlatformLayoutFailed>(&outcome)) {
      return std::unexpected(core_error_from_platform_analysis_failure(*failed));
    }
    if (auto* completed = std::get_if<PlatformLayoutCompleted>(&outcome)) {
      const auto& summary = completed->summary;
      log_traversal(fsys::ScanLogLevel::info,
                    "analysis_fast_scan_finished operation_id=" + operation_id +
                        " platform=" + std::string(fsys::scan_log_platform_of(summary.strategy)) +
                        " root=" + fsys::bounded_display_path(*root) + " strategy=" + summary.strategy +
                        " pages=" + std::to_string(summary.pages) + " entries=" + std::to_string(summary.entries) +
                        " directories=" + std::to_string(summary.directories) + " candidates=" +
                        std::to_string(summary.candidates) + " logical_bytes=" + std::to_string(summary.logical_bytes) +
                        " allocated_bytes=" + std::to_string(summary.allocated_bytes) +
                        " consumer_ms=" + std::to_string(summary.consumer_ms) +
                        " elapsed_ms=" + std::to_string(clock.elapsed_ms(fast_started)));
      scanned = fsys::TraversalResult{completed->root_record, std::move(completed->index)};
    } else if (const auto& reason = std::get<PlatformLayoutUnavailable>(outcome).reason) {
      log_traversal(fsys::ScanLogLevel::warn,
                    "analysis_scan_fallback operation_id=" + operation_id + " platform=" +
                        std::string(fsys::kScanLogPlatform) + " root=" + fsys::bounded_display_path(*root) +
                        " reason=fast_scan_failed error=" + platform::error::bounded_message_text(*reason));
    }
  }
  fsys::SkippedEntryLog skipped;
  if (!scanned) {
    auto walked = walk_analysis_root(*root, scanned_at, token, *tracker, cancel, exclusions->roots, context, skipped);
    if (!walked) return std::unexpected(std::move(walked.error()));
    scanned = std::move(*walked);
  }
  tracker->report_scan_progress_stage(ScanProgressStage::analyzing, *root);

  auto result = index::build_analysis_result(*root, scanned->root_record, scanned->index.directories,
                                             scanned->index.large_files, exclusions->roots);
  if (!result) return std::unexpected(std::move(result.error()));
  result->skipped_entries = skipped.take();
  const auto published = index::publish_traversal_index(cache, *root, scanned->root_record, std::move(scanned->index),
                                                        exclusions->fingerprint, exclusions->roots,
                                                        guard->operation_id(), *revision, refresh, true);
  if (!published) return std::unexpected(published.error());
  log_traversal(fsys::ScanLogLevel::info,
                "analysis_scan_finished operation_id=" + operation_id + " root=" + fsys::bounded_display_path(*root) +
                    " total_bytes=" + std::to_string(result->total_bytes) + " entry_count=" +
                    std::to_string(result->entries.size()) + " skipped_count=" + std::to_string(result->skipped_count) +
                    " active_exclusions=" + std::to_string(exclusions->root_count) +
                    " elapsed_ms=" + std::to_string(clock.elapsed_ms(started)));
  guard->mark_completed();
  return std::move(*result);
}

std::string presented_path_text(const AnalysisServiceContext& context, const std::string& native) {
  if (context.presented_path) {
    if (auto presented = context.presented_path(native)) return std::move(*presented);
  }
  return fsys::display_path_text(native);
}

std::expected<StorageAnalysisResult, CoreError> analyze_path(const std::optional<std::string>& path, bool refresh,
                                                             const std::vector<std::string>& excluded_paths,
                                                             shared::operations::OperationCoordinator& coordinator,
                                                             const platform::host::Clock& clock,
                                                             const AnalysisServiceContext& context) {
  auto result = run_analysis_scan(path, refresh, excluded_paths, coordinator, clock, context);
  if (!result) return result;
  // Named before the session keeps it: the later commands check the texts the page was shown.
  if (context.presented_path) {
    result->native_root = native_root_of(*result);
    result->root = presented_path_text(context, result->native_root);
    for (auto& entry : result->entries) {
      entry.native_path = native_path_of(entry);
      entry.path = presented_path_text(context, entry.native_path);
    }
  }
  AnalysisResultSessionStore kept_nowhere;
  auto& sessions = context.sessions != nullptr ? *context.sessions : kept_nowhere;
  auto session = sessions.create(std::move(*result));
  if (!session) return std::unexpected(std::move(session.error()));
  return std::move(*session);
}

void cancel_analysis(shared::operations::OperationCoordinator& coordinator) {
  coordinator.cancel_operation_of_kind(shared::operations::OperationKind::analysis);
}

// --- folder filter -------------------------------------------------------

namespace {

void record_directory_rejection(DirectoryFilterOutcome& outcome, const std::string& reason,
                                const std::optional<std::string>& detail) {
  outcome.result.rejected_count += 1;
  outcome.rejection_reasons[reason] += 1;
  if (detail && outcome.error_details.size() < 3) {
    outcome.error_details.insert(platform::error::bounded_message_text(*detail));
  }
}

std::string join_reasons(const std::map<std::string, std::uint64_t>& reasons) {
  std::string out = "{";
  for (const auto& [reason, count] : reasons) {
    if (out.size() > 1) out += ", ";
    out += shared::log::debug_quoted(reason) + ": " + std::to_string(count);
  }
  return out + "}";
}

// A set is written like the map: in braces, each text quoted, in ascending order.
std::string join_details(const std::set<std::string>& details) {
  std::string out = "{";
  for (const auto& detail : details) {
    if (out.size() > 1) out += ", ";
    out += shared::log::debug_quoted(detail);
  }
  return out + "}";
}

}  // namespace

DirectoryFilterOutcome resolve_directory_entries(const std::vector<std::string>& paths) {
  DirectoryFilterOutcome outcome;
  std::unordered_map<std::string, std::string> seen;  // normalized resolved path -> display path
  for (const auto& requested : paths) {
    const std::string trimmed(base::text::trim_unicode_white_space(requested));
    if (trimmed.empty()) {
      record_directory_rejection(outcome, "emptyPath", std::nullopt);
      continue;
    }
    const auto resolved = platform::host::resolve_directory_entry(trimmed);
    if (!resolved) {
      record_directory_rejection(outcome,
                                 std::string(platform::error::platform_error_code_wire_name(resolved.error().code)),
                                 "path=" + trimmed + " error=" + resolved.error().diagnostic);
      continue;
    }
    const auto status = platform::host::symlink_status(*resolved);
    if (!status) {
      using platform::error::IoErrorKind;
      const IoErrorKind kind = status.error().kind;
      const std::string reason = kind == IoErrorKind::NotFound           ? "metadataNotFound"
                                 : kind == IoErrorKind::PermissionDenied ? "metadataAccessDenied"
                                                                         : "metadataUnavailable";
      record_directory_rejection(outcome, reason, "path=" + resolved->string() + " error=" + status.error().message);
      continue;
    }
    if (!status->is_directory()) {
      record_directory_rejection(outcome, "notDirectory", std::nullopt);
      continue;
    }
    if (!shared::paths::platform_paths_equal(trimmed, *resolved)) outcome.result.redirected_count += 1;
    const auto [it, inserted] = seen.try_emplace(shared::paths::platform_normalize_path(*resolved),
                                                 fsys::display_path_text(resolved->string()));
    outcome.result.directories.push_back({requested, it->second});
  }
  return outcome;
}

std::expected<DirectoryFilterResult, CoreError> filter_directory_paths(const std::vector<std::string>& paths,
                                                                       const platform::host::Clock& clock) {
  if (paths.size() > kDirectoryFilterRequestLimit) {
    fsys::scan_log(fsys::ScanLogLevel::info, kFolderSelectionTarget,
                   "directory_entries_rejected reason=request_limit_exceeded requested_count=" +
                       std::to_string(paths.size()) + " maximum_count=" + std::to_string(kDirectoryFilterRequestLimit));
    return std::unexpected(make_core_error(CoreErrorCode::InvalidInput, "too many directory paths were requested"));
  }
  const auto started = clock.now();
  auto outcome = resolve_directory_entries(paths);
  fsys::scan_log(fsys::ScanLogLevel::info, kFolderSelectionTarget,
                 "directory_entries_resolved requested_count=" + std::to_string(paths.size()) +
                     " directory_count=" + std::to_string(outcome.result.directories.size()) +
                     " rejected_count=" + std::to_string(outcome.result.rejected_count) +
                     " redirected_count=" + std::to_string(outcome.result.redirected_count) + " rejection_reasons=" +
                     join_reasons(outcome.rejection_reasons) + " error_details=" + join_details(outcome.error_details) +
                     " elapsed_ms=" + std::to_string(clock.elapsed_ms(started)));
  return std::move(outcome.result);
}

// --- disk listing --------------------------------------------------------

namespace {

DiskInfo disk_info_of(const platform::host::VolumeDetails& v) {
  return {v.name, fsys::display_path_text(v.mount_point.string()), v.total_bytes, v.available_bytes, v.used_bytes};
}

}  // namespace

std::expected<std::vector<DiskInfo>, platform::error::PlatformError> list_disks() {
  const auto volumes = platform::host::list_local_volumes();
  if (!volumes) return std::unexpected(volumes.error());
  std::vector<DiskInfo> disks;
  disks.reserve(volumes->size());
  for (const auto& v : *volumes) disks.push_back(disk_info_of(v));
  return disks;
}

std::expected<DiskInfo, platform::error::PlatformError> get_system_disk() {
  const auto volume = platform::host::system_volume_details();
  if (!volume) return std::unexpected(volume.error());
  return disk_info_of(*volume);
}

}  // namespace quillmere::core::storage::analysis
