#include "core/storage/file_layout/platform_layout.h"

#include <limits>

#include "base/numeric/saturating.h"
#include "core/filesystem/metadata_identity.h"
#include "core/filesystem/path_relations.h"
#include "core/filesystem/scan_exclusions.h"
#include "core/filesystem/storage_traversal.h"
#include "core/shared/progress/scan_progress_tracker.h"
#include "core/shared/protected_paths/host_context.h"
#include "core/storage/analysis/scan_protection.h"
#include "platform/host/entry_metadata.h"
#include "platform/windows/file_layout/layout_candidates.h"

namespace quillmere::core::storage::file_layout {
namespace {

namespace fsys = quillmere::core::filesystem;
namespace host = quillmere::platform::host;
using base::numeric::saturating_add;
using shared::progress::ScanProgressStage;
using shared::protected_paths::ProtectionMode;

constexpr std::string_view kLayoutStreamFailurePrefix = "failed to consume the analysis stream: ";

// What one analysis stream has delivered so far.
struct AnalysisStreamState {
  std::string root;
  std::uint64_t scanned_at_ms = 0;
  std::uint64_t directory_records = 0;
  std::uint64_t candidate_records = 0;
  const std::vector<std::string>* exclusion_roots = nullptr;
  shared::progress::ScanProgressTracker* tracker = nullptr;
  std::stop_token cancel;
  const analysis::ScanProtection* protection = nullptr;
  std::optional<fsys::DirectoryRecord> root_aggregate;
  fsys::InMemoryIndex index;
  std::uint64_t files_reported = 0;
  std::uint64_t bytes_reported = 0;
};

std::expected<void, std::string> accept_layout_directory(AnalysisStreamState& state,
                                                         const pfl::PlatformAnalysisDirectory& record) {
  if (state.directory_records == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(std::string("the platform analysis directory count overflowed"));
  }
  state.directory_records += 1;
  const bool is_root = fsys::path_is_within(state.root, record.path);
  if (!fsys::path_is_within(record.path, state.root) ||
      (!is_root && state.protection->is_protected(record.path, ProtectionMode::item))) {
    return std::unexpected(std::string("the platform analysis returned a directory outside the scan root"));
  }
  if (fsys::path_matches_any_scan_exclusion(*state.exclusion_roots, record.path)) return {};
  const fsys::DirectoryRecord stored{record.totals.allocated_bytes, record.totals.logical_bytes,
                                     record.totals.file_count,      record.totals.skipped_count,
                                     state.scanned_at_ms,           std::nullopt};
  if (is_root) {
    if (state.root_aggregate) {
      return std::unexpected(std::string("the platform analysis returned the root directory more than once"));
    }
    state.root_aggregate = stored;
  }
  state.tracker->report_scan_progress_path(ScanProgressStage::analyzing, record.path);
  if (!state.index.directories.insert(record.path, stored)) {
    return std::unexpected(std::string(fsys::kDuplicateDirectoryRecordText));
  }
  return {};
}

std::expected<void, std::string> accept_layout_large_file(AnalysisStreamState& state, const std::string& path) {
  if (state.candidate_records == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(std::string("the platform analysis candidate count overflowed"));
  }
  state.candidate_records += 1;
  if (fsys::path_matches_any_scan_exclusion(*state.exclusion_roots, path)) return {};
  if (!fsys::path_is_within(path, state.root)) return {};
  if (state.protection->is_protected(path, ProtectionMode::file)) return {};
  const auto metadata = host::read_path_metadata(path);
  if (!metadata || (metadata->attributes & host::kPhysicalDirectoryMask) != 0) return {};
  if (metadata->allocated_bytes < fsys::kLargeFileThresholdBytes) return {};
  const fsys::LargeFileRecord stored{fsys::metadata_modified_millis(*metadata), metadata->allocated_bytes,
                                     metadata->logical_bytes};
  if (!fsys::insert_large_file_index_record(state.index, path, stored)) {
    return std::unexpected(std::string(fsys::kDuplicateLargeFileRecordText));
  }
  return {};
}

// The summary's checks on the stream; the first that fails gives its text.
std::optional<std::string> layout_stream_mismatch(const AnalysisStreamState& state,
                                                  const pfl::PlatformAnalysisSummary& summary) {
  if (!state.root_aggregate) return "the platform analysis did not return a root aggregate";
  const auto& root = *state.root_aggregate;
  const auto& expected = summary.root_totals;
  if (root.allocated_bytes != expected.allocated_bytes || root.logical_bytes != expected.logical_bytes ||
      root.file_count != expected.file_count || root.skipped_count != expected.skipped_count) {
    return "the platform analysis root aggregate does not match its summary";
  }
  if (state.directory_records != summary.directories || state.candidate_records != summary.candidates) {
    return "the platform analysis record count does not match its summary";
  }
  if (state.files_reported > expected.file_count || state.bytes_reported > expected.allocated_bytes) {
    return "the platform analysis progress exceeds the validated total";
  }
  return std::nullopt;
}

}  // namespace

analysis::PlatformLayoutOutcome analyze_with_platform_layout(
    const PlatformDirectoryLayoutAnalysis& platform, const std::string& root, std::uint64_t scanned_at_ms,
    const fsys::FilesystemChangeToken& change_token, shared::progress::ScanProgressTracker& tracker,
    std::stop_token cancel, const std::vector<std::string>& exclusion_roots,
    const shared::protected_paths::HostProtectionContext& protection_context) {
  const analysis::ScanProtection protection(protection_context, root);
  AnalysisStreamState state;
  state.root = root;
  state.scanned_at_ms = scanned_at_ms;
  state.exclusion_roots = &exclusion_roots;
  state.tracker = &tracker;
  state.cancel = cancel;
  state.protection = &protection;
  state.index.change_token = change_token;

  pfl::PlatformAnalysisRequest request;
  request.excluded_paths = exclusion_roots;
  request.root = root;
  request.is_cancelled = [&cancel] { return cancel.stop_requested(); };
  request.is_excluded = [](std::string_view) { return false; };
  request.report_totals = [&state](std::string_view path, std::uint64_t files, std::uint64_t bytes) {
    state.files_reported = saturating_add(state.files_reported, files);
    state.bytes_reported = saturating_add(state.bytes_reported, bytes);
    state.tracker->count_scanned_entries(ScanProgressStage::analyzing, path, files, bytes);
  };
  request.minimum_candidate_size = fsys::kLargeFileThresholdBytes;
  request.protection_mode = static_cast<int>(ProtectionMode::item);
  const pfl::PlatformAnalysisSink sink = [&state](pfl::PlatformAnalysisRecord record) {
    if (state.cancel.stop_requested()) return std::expected<void, std::string>(std::unexpected("operation cancelled"));
    if (const auto* directory = std::get_if<pfl::PlatformAnalysisDirectory>(&record)) {
      return accept_layout_directory(state, *directory);
    }
    return accept_layout_large_file(state, std::get<pfl::PlatformAnalysisLargeFile>(record).path);
  };

  const auto failed = [&cancel](const std::string& text) -> analysis::PlatformLayoutOutcome {
    if (cancel.stop_requested()) return analysis::PlatformLayoutCancelled{};
    return analysis::PlatformLayoutFailed{std::string(kLayoutStreamFailurePrefix) + text};
  };
  auto outcome = platform(request, sink);
  if (std::holds_alternative<pfl::LayoutNotApplicable>(outcome)) return analysis::PlatformLayoutUnavailable{};
  if (auto* fallback = std::get_if<pfl::LayoutAnalysisFallback>(&outcome)) {
    return analysis::PlatformLayoutUnavailable{std::move(fallback->text)};
  }
  if (std::holds_alternative<pfl::LayoutAnalysisCancelled>(outcome)) return analysis::PlatformLayoutCancelled{};
  if (auto* consumer = std::get_if<pfl::LayoutConsumerFailed>(&outcome)) return failed(consumer->text);

  const auto& summary = std::get<pfl::PlatformAnalysisSummary>(outcome);
  if (const auto mismatch = layout_stream_mismatch(state, summary)) return failed(*mismatch);
  const std::uint64_t missing_files = summary.root_totals.file_count - state.files_reported;
  const std::uint64_t missing_bytes = summary.root_totals.allocated_bytes - state.bytes_reported;
  if (missing_files != 0 || missing_bytes != 0) {
    tracker.count_scanned_entries(ScanProgressStage::analyzing, root, missing_files, missing_bytes);
  }
  analysis::PlatformLayoutSummary reported{summary.strategy,
                                           summary.pages,
                                           summary.entries,
                                           summary.directories,
                                           summary.candidates,
                                           summary.root_totals.logical_bytes,
                                           summary.root_totals.allocated_bytes,
                                           summary.consumer_ms};
  return analysis::PlatformLayoutCompleted{*state.root_aggregate, std::move(state.index), std::move(reported)};
}

analysis::PlatformLayoutAnalyzer file_layout_analyzer(
    pfl::FileLayoutVolumes& volumes, host::MonotonicClock steady,
    std::optional<shared::protected_paths::HostProtectionContext> protection) {
  return [&volumes, steady = std::move(steady), protection](const std::string& root, std::uint64_t scanned_at_ms,
                                const fsys::FilesystemChangeToken& change_token,
                                shared::progress::ScanProgressTracker& tracker, std::stop_token cancel,
                                const std::vector<std::string>& exclusion_roots) {
    const auto context = protection ? *protection : shared::protected_paths::current_host_protection_context();
    const analysis::ScanProtection classify(context, root);
    const PlatformDirectoryLayoutAnalysis platform = [&](const pfl::PlatformAnalysisRequest& request,
                                                         const pfl::PlatformAnalysisSink& sink) {
      const pfl::LayoutProtectionCheck is_protected = [&classify](std::string_view path, std::string_view, int mode) {
        return classify.is_protected(path, static_cast<ProtectionMode>(mode));
      };
      return pfl::analyze_volume_with_file_layout(volumes, steady, is_protected, request, sink);
    };
    return analyze_with_platform_layout(platform, root, scanned_at_ms, change_token, tracker, std::move(cancel),
                                        exclusion_roots, context);
  };
}

large_files::LargeFileCandidateProducer file_layout_candidate_producer(pfl::FileLayoutVolumes& volumes,
                                                                     host::MonotonicClock steady) {
  return [&volumes, steady = std::move(steady)](const host::LargeFileCandidateRequest& request,
                    const host::LargeFileCandidateSink& sink) -> large_files::LargeFileCandidateAnswer {
    // The scan hands its file-mode protection in as the path check.
    const pfl::LayoutFileProtectionCheck is_protected = request.is_protected_directory;
    auto outcome = pfl::scan_file_layout_large_file_candidates(volumes, steady, is_protected, request, sink);
    if (auto* summary = std::get_if<host::LargeFileCandidateSummary>(&outcome)) return std::move(*summary);
    if (auto* failed = std::get_if<host::LargeFileCandidateSinkFailed>(&outcome)) {
      return std::unexpected(std::move(*failed));
    }
    if (std::holds_alternative<host::LargeFileCandidatesCancelled>(outcome)) {
      return std::unexpected(host::LargeFileCandidatesCancelled{});
    }
    // Not a volume root, switched off, or given up before any delivery: the scan walks the root.
    return std::nullopt;
  };
}

}  // namespace quillmere::core::storage::file_layout
