#include "core/cleanup/project_artifacts/artifact_checks.h"

#include <algorithm>
#include <stop_token>
#include <unordered_set>
#include <utility>
#include <variant>

#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "core/filesystem/directory_aggregate.h"
#include "core/filesystem/storage_traversal.h"
#include "core/shared/paths/host_path.h"
#include "platform/host/file_system.h"
#include "platform/host/paths.h"

namespace quillmere::core::cleanup::project_artifacts {

namespace host = platform::host;
namespace log = base::log;
using base::numeric::saturating_add;
using shared::paths::bounded_display_path;
using shared::paths::platform_path_is_within;
using shared::paths::platform_paths_equal;
using shared::paths::platform_strip_verbatim_prefix;

namespace {

void raise_artifact_latest(std::optional<std::int64_t>& latest, std::optional<std::int64_t> time) {
  if (time && (!latest || *time > *latest)) latest = time;
}

}  // namespace

bool is_repository_or_keypair_file_name(std::string_view name) noexcept {
  constexpr std::string_view kSuffix = "-keypair.json";
  if (ascii_names_equal(name, ".git")) return true;
  return name.size() >= kSuffix.size() && ascii_names_equal(name.substr(name.size() - kSuffix.size()), kSuffix);
}

std::expected<std::filesystem::path, std::string> validate_artifact_directory(
    const std::filesystem::path& project_folder, const std::filesystem::path& candidate) {
  if (platform_paths_equal(candidate, project_folder)) {
    return std::unexpected(std::string("an artifact directory cannot equal its project root"));
  }
  auto status = host::symlink_status(candidate);
  if (!status) return std::unexpected(status.error().message);
  if (!status->is_directory()) return std::unexpected(std::string("an artifact candidate must be a real directory"));
  if (auto checked = host::ensure_path_has_no_links(candidate); !checked) {
    return std::unexpected(checked.error().diagnostic);
  }
  auto canonical = host::canonicalize_path_without_links(candidate);
  if (!canonical) return std::unexpected(canonical.error().diagnostic);
  if (!platform_paths_equal(*canonical, project_folder) && platform_path_is_within(*canonical, project_folder)) {
    return *canonical;
  }
  return std::unexpected(std::string("an artifact candidate escaped its project root"));
}

ArtifactDirectoryMeasurement aggregate_artifact_directory(const std::filesystem::path& artifact,
                                                          const ProbeCancelled& is_cancelled,
                                                          const ReportVisitedPath& report_visited_path,
                                                          const ReportFileProgress& report_file_progress) {
  ArtifactDirectoryMeasurement measurement;
  // The bulk aggregate stops on a stop token; the probe is asked at each of its progress batches.
  std::stop_source stop;
  if (is_cancelled && is_cancelled()) stop.request_stop();
  if (report_visited_path) report_visited_path(artifact);
  auto outcome = filesystem::aggregate_directory_root(
      artifact.native(), filesystem::DirectoryAggregateMode::ProjectArtifact, stop.get_token(),
      [&](std::string_view, std::uint64_t, std::uint64_t) {
        if (is_cancelled && is_cancelled()) stop.request_stop();
      },
      [](std::string_view name) { return is_repository_or_keypair_file_name(name); });
  if (auto* result = std::get_if<filesystem::DirectoryAggregate>(&outcome)) {
    if (report_file_progress) report_file_progress(artifact, result->file_count, result->bytes);
    log::debug(kProjectArtifactsLogTarget, "project_artifact_directory_aggregate_finished",
               {{"strategy", result->strategy},
                {"file_count", result->file_count},
                {"bytes", result->bytes},
                {"skipped_count", result->skipped_count}});
    measurement.bytes = result->bytes;
    measurement.file_count = result->file_count;
    measurement.skipped_count = result->skipped_count;
    measurement.protected_entry = std::move(result->first_matching_name);
    for (const auto& entry : result->entries) {
      if (entry.modified_at_ms)
        raise_artifact_latest(measurement.latest_modification_ms, static_cast<std::int64_t>(*entry.modified_at_ms));
    }
    return measurement;
  }
  const auto& error = std::get<filesystem::DirectoryAggregateError>(outcome);
  if (std::holds_alternative<filesystem::DirectoryAggregateCancelled>(error)) {
    measurement.skipped_count = 1;
    return measurement;
  }
  log::warn(kProjectArtifactsLogTarget, "project_artifact_directory_aggregate_fallback",
            {{"error", std::get<filesystem::DirectoryAggregateFailed>(error).text}});
  return walk_artifact_directory(artifact, is_cancelled, report_visited_path, report_file_progress);
}

ArtifactDirectoryMeasurement walk_artifact_directory(const std::filesystem::path& artifact,
                                                     const ProbeCancelled& is_cancelled,
                                                     const ReportVisitedPath& report_visited_path,
                                                     const ReportFileProgress& report_file_progress) {
  ArtifactDirectoryMeasurement measurement;
  std::uint64_t batch_files = 0;
  std::uint64_t batch_bytes = 0;
  std::filesystem::path batch_last;
  const auto skip = [&] { measurement.skipped_count = saturating_add(measurement.skipped_count, 1); };
  // A link or any other entry counts with its own size and is never followed.
  const auto count = [&](const std::filesystem::path& path, const filesystem::EntryMetadata& metadata) {
    measurement.bytes = saturating_add(measurement.bytes, metadata.logical_bytes);
    measurement.file_count = saturating_add(measurement.file_count, 1);
    if (const auto ns = filesystem::metadata_modified_ns(metadata); ns >= 0) {
      raise_artifact_latest(measurement.latest_modification_ms, ns / 1'000'000);
    }
    batch_files += 1;
    batch_bytes = saturating_add(batch_bytes, metadata.logical_bytes);
    batch_last = path;
    if (batch_files == kArtifactProgressBatchFiles) {
      if (report_file_progress) report_file_progress(batch_last, batch_files, batch_bytes);
      batch_files = 0;
      batch_bytes = 0;
    }
  };
  // Folder by folder, each listed as the shared walk lists it: a folder where
  // another file system is mounted is not entered, and is told as not measured.
  std::vector<std::filesystem::path> stack{artifact};
  // Asked before every folder and every entry: a large folder stops part-way.
  const auto stopped = [&] {
    if (!is_cancelled || !is_cancelled()) return false;
    skip();
    stack.clear();
    return true;
  };
  while (!stack.empty()) {
    const std::filesystem::path current = std::move(stack.back());
    stack.pop_back();
    if (stopped()) break;
    if (report_visited_path) report_visited_path(current);
    auto listing = filesystem::list_folder(current.native());
    if (!listing) {
      skip();
      continue;
    }
    for (const auto& entry : listing->entries) {
      if (stopped()) break;
      if (!measurement.protected_entry && is_repository_or_keypair_file_name(entry.name)) {
        measurement.protected_entry = entry.name;
      }
      if (!entry.metadata) {
        skip();
      } else if (entry.metadata->reparse_tag == filesystem::kReparseTagMountPoint) {
        skip();
      } else if (entry.metadata->is_directory() && !entry.metadata->is_link_or_placeholder()) {
        stack.push_back(current / entry.name);
      } else {
        count(current / entry.name, *entry.metadata);
      }
    }
    if (listing->failure) skip();
  }
  if (batch_files > 0 && report_file_progress) report_file_progress(batch_last, batch_files, batch_bytes);
  return measurement;
}

void guard_codex_worktree_sources(CleanupRuleScanResult& entry, std::span<const GuardedArtifact> candidates,
                                  const CodexProcessCheck& process_check) {
  std::unordered_set<std::string> guarded;
  for (const auto& candidate : candidates) {
    if (candidate.codex_checkout) guarded.insert(platform_strip_verbatim_prefix(candidate.artifact_path));
  }
  if (guarded.empty()) return;
  CleanupSourceBlockReason reason = CleanupSourceBlockReason::incomplete_measurement;
  ScanItemStatus guard_status = ScanItemStatus::limited;
  if (!process_check || !process_check->has_value()) {
    log::warn(kProjectArtifactsLogTarget, "codex_worktree_process_check_failed");
  } else if ((*process_check)->empty()) {
    return;
  } else {
    entry.running_processes = **process_check;
    entry.requires_app_close = true;
    reason = CleanupSourceBlockReason::requires_close;
    guard_status = ScanItemStatus::requires_close;
  }
  for (auto& source : entry.sources) {
    if (guarded.contains(source.path) && !source.block_reason) source.block_reason = reason;
  }
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::size_t counted = 0;
  for (const auto& source : entry.sources) {
    // Only a source held for a running application is counted: the others are never cleaned.
    if (source.block_reason && *source.block_reason != CleanupSourceBlockReason::requires_close) continue;
    ++counted;
    bytes = saturating_add(bytes, source.bytes);
    files = saturating_add(files, source.file_count);
  }
  if (counted > 0) {
    if (entry.selectable) {
      entry.bytes = bytes;
      entry.file_count = files;
    }
  } else {
    entry.selectable = false;
    if (entry.status != ScanItemStatus::limited) entry.status = guard_status;
  }
  log::info(kProjectArtifactsLogTarget, "codex_worktree_sources_guarded",
            {{"rule_id", entry.rule_id},
             {"source_count", static_cast<std::uint64_t>(guarded.size())},
             {"process_count", static_cast<std::uint64_t>(entry.running_processes.size())},
             {"selectable_bytes", entry.selectable ? entry.bytes : 0}});
}

CleanupActionResult new_failed_cleanup_action_result(std::string rule_id, CleanupReasonCode reason) {
  return {std::move(rule_id), CleanupActionKind::delete_, CleanupActionStatus::failed, reason, 0, 0, 0, 1, {}};
}

}  // namespace quillmere::core::cleanup::project_artifacts
