#include "core/cleanup/codex_archived_sessions.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "core/cleanup/cleanup_fs.h"
#include "core/cleanup/execution_request.h"
#include "core/cleanup/project_roots/codex_worktrees.h"
#include "core/filesystem/permanent_delete/deletion_targets.h"
#include "core/filesystem/permanent_delete/permanent_delete.h"
#include "core/shared/paths/host_path.h"
#include "platform/host/file_system.h"
#include "platform/host/clock.h"

namespace quillmere::core::cleanup::cleaners {

namespace host = platform::host;
namespace log = base::log;
namespace pd = filesystem::permanent_delete;
using base::numeric::saturating_add;

namespace {

// The text after the last dot is exactly "jsonl" (ASCII case ignored); a name
// whose only dot is its first character has no extension.
bool has_jsonl_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto extension = name.substr(dot + 1);
  constexpr std::string_view wanted = "jsonl";
  if (extension.size() != wanted.size()) return false;
  return std::ranges::equal(extension, wanted,
                            [](char a, char b) { return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b; });
}

CleanupRuleScanResult archived_sessions_record(ScanItemStatus status, bool available) {
  CleanupRuleScanResult record;
  record.rule_id = std::string(kCodexArchivedSessionsCleanerId);
  record.category = CleanupCategory::development;
  record.group = CleanupRuleGroup::development;
  record.risk = CleanupRisk::recoverable;
  record.available = available;
  record.status = status;
  return record;
}

CleanupActionResult archived_sessions_result(CleanupActionStatus status, std::optional<CleanupReasonCode> reason) {
  CleanupActionResult result;
  result.rule_id = std::string(kCodexArchivedSessionsCleanerId);
  result.action_kind = CleanupActionKind::delete_;
  result.status = status;
  result.reason_code = reason;
  return result;
}

CleanupActionResult archived_sessions_preflight_failed() {
  auto result = archived_sessions_result(CleanupActionStatus::failed, CleanupReasonCode::preflightFailed);
  result.failed_item_count = 1;
  return result;
}

struct ArchivedSessionDeletion {
  std::uint64_t released = 0;
  std::uint64_t affected = 0;
  std::uint64_t failed = 0;
  bool cancelled = false;
};

// The file is deleted only while it is the plain file discovery found: same size, same time to the millisecond.
bool archived_session_unchanged(const pd::PermanentDeleteTarget& target,
                                const CodexArchivedSessionCandidate& candidate) {
  if (!target.metadata.is_regular_file()) return false;
  if (target.metadata.size != candidate.bytes) return false;
  return cleanup_modified_ms(target.metadata) == candidate.modified_at_ms;
}

ArchivedSessionDeletion delete_archived_sessions(const std::vector<CodexArchivedSessionCandidate>& candidates,
                                                 const std::filesystem::path& directory,
                                                 const CleanerExecutionContext& context) {
  ArchivedSessionDeletion deletion;
  for (const auto& candidate : candidates) {
    if (context.cancelled && context.cancelled()) {
      deletion.cancelled = true;
      break;
    }
    // Only files directly in the directory that was validated.
    if (!shared::paths::platform_paths_equal(candidate.path.parent_path(), directory)) {
      deletion.failed = saturating_add(deletion.failed, 1);
      continue;
    }
    auto target = pd::inspect_permanent_delete_target(candidate.path, context.deleter);
    if (!target || !archived_session_unchanged(*target, candidate)) {
      deletion.failed = saturating_add(deletion.failed, 1);
      continue;
    }
    auto deleted = pd::permanently_delete_item(std::move(*target), candidate.bytes, 1, context.deleter);
    if (deleted) {
      deletion.released = saturating_add(deletion.released, candidate.bytes);
      deletion.affected = saturating_add(deletion.affected, 1);
      if (context.report_item) context.report_item(candidate.path.native(), 1, candidate.bytes);
    } else {
      deletion.released = saturating_add(deletion.released, deleted.error().removed_bytes);
      deletion.affected = saturating_add(deletion.affected, deleted.error().removed_files);
      deletion.failed = saturating_add(deletion.failed, 1);
    }
  }
  return deletion;
}

}  // namespace

std::optional<std::filesystem::path> codex_archived_sessions_directory(
    const std::optional<std::string>& codex_home_variable,
    const project_roots::KnownUserDirectoriesSource& known_directories) {
  auto home = project_roots::resolve_codex_home(codex_home_variable, known_directories);
  if (!home) return std::nullopt;
  return *home / "archived_sessions";
}

std::optional<std::filesystem::path> codex_archived_sessions_directory() {
  auto home = project_roots::resolve_codex_home();
  if (!home) return std::nullopt;
  return *home / "archived_sessions";
}

std::expected<std::vector<CodexArchivedSessionCandidate>, CodexArchivedSessionDiscoveryFailure>
discover_codex_archived_sessions(const std::filesystem::path& directory,
                                 platform::host::WallTime reference,
                                 const std::function<bool()>& is_cancelled,
                                 const std::function<void(const std::filesystem::path&)>& observe_path) {
  using Failure = CodexArchivedSessionDiscoveryFailure;
  const auto own = host::symlink_status(directory);
  if (!own || !own->is_directory()) return std::unexpected(Failure::incomplete_discovery);

  const auto reference_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(reference.time_since_epoch()).count();
  const auto retention_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kCodexArchivedSessionRetention).count();
  std::int64_t cutoff_ns = 0;
  if (__builtin_sub_overflow(static_cast<std::int64_t>(reference_ns), static_cast<std::int64_t>(retention_ns),
                             &cutoff_ns)) {
    return std::unexpected(Failure::incomplete_discovery);
  }

  auto listing = list_cleanup_directory(directory);
  if (!listing) return std::unexpected(Failure::incomplete_discovery);
  bool incomplete = listing->failure.has_value();
  std::vector<CodexArchivedSessionCandidate> candidates;
  for (const auto& name : listing->names) {
    if (is_cancelled && is_cancelled()) return std::unexpected(Failure::cancelled);
    const auto path = directory / name;
    if (observe_path) observe_path(path);
    if (!has_jsonl_extension(name)) continue;
    const auto status = host::symlink_status(path);
    if (!status) {
      incomplete = true;
      continue;
    }
    // Folders, links and anything else that is not a plain file are never candidates.
    if (!status->is_regular_file()) continue;
    if (status->modified_ns > cutoff_ns) continue;
    candidates.push_back({cleanup_modified_ms(*status), path, status->size});
  }
  if (incomplete) return std::unexpected(Failure::incomplete_discovery);
  std::ranges::sort(candidates, [](const auto& a, const auto& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.path < b.path;
  });
  return candidates;
}

CleanupRuleScanResult preview_codex_archived_sessions(
    const std::optional<std::filesystem::path>& directory, const std::function<bool()>& is_cancelled,
    const std::function<void(const std::filesystem::path&)>& observe_path, const platform::host::Clock& clock) {
  const auto start = clock.now();
  const auto finish = [&](CleanupRuleScanResult record) {
    record.scan_elapsed_ms = clock.elapsed_ms(start);
    return record;
  };
  if (!directory) return finish(archived_sessions_record(ScanItemStatus::limited, true));
  if (!host::status(*directory)) return finish(archived_sessions_record(ScanItemStatus::not_applicable, false));

  auto discovered = discover_codex_archived_sessions(*directory, clock.wall_now(), is_cancelled, observe_path);
  if (!discovered) {
    if (discovered.error() == CodexArchivedSessionDiscoveryFailure::incomplete_discovery) {
      log::warn(kCodexArchivedSessionsLogTarget, "codex_archived_sessions_preview_limited",
                {{"reason", "incompleteDiscovery"}});
    }
    return finish(archived_sessions_record(ScanItemStatus::limited, true));
  }
  const auto count = static_cast<std::uint64_t>(discovered->size());
  auto record = archived_sessions_record(count > 0 ? ScanItemStatus::found : ScanItemStatus::clean, true);
  for (const auto& candidate : *discovered) {
    record.bytes = saturating_add(record.bytes, candidate.bytes);
    if (record.sources.size() < kCodexArchivedSessionSourceLimit) {
      record.sources.push_back({shared::paths::platform_strip_verbatim_prefix(candidate.path), candidate.bytes, 1,
                                candidate.modified_at_ms, std::nullopt});
    }
  }
  record.file_count = count;
  record.source_count = count;
  record.sources_truncated = count > kCodexArchivedSessionSourceLimit;
  record.selectable = count > 0;
  return finish(std::move(record));
}

CleanupActionResult execute_codex_archived_sessions_cleaner(const std::optional<std::filesystem::path>& directory,
                                                            const CleanerExecutionContext& context) {
  if (!directory) return archived_sessions_preflight_failed();
  auto discovered = discover_codex_archived_sessions(*directory, context.clock.wall_now(), context.cancelled, {});
  if (!discovered) {
    if (discovered.error() == CodexArchivedSessionDiscoveryFailure::cancelled) {
      return archived_sessions_result(CleanupActionStatus::blocked, CleanupReasonCode::cancelled);
    }
    return archived_sessions_preflight_failed();
  }

  // The home can come from an environment variable: before anything below it
  // is touched, it must still be a link-free folder of the user's that no
  // protection or exclusion covers.
  auto validated = validate_external_cleaner_root(*directory, context.exclusions);
  if (!validated) {
    log::warn(kCodexArchivedSessionsLogTarget, "codex_archived_sessions_preflight_failed",
              {{"reason", "rootRefused"}, {"error", validated.error().diagnostic}});
    return archived_sessions_preflight_failed();
  }

  std::vector<CodexArchivedSessionCandidate> kept;
  if (context.selection != nullptr) {
    std::vector<std::string> current;
    current.reserve(discovered->size());
    for (const auto& candidate : *discovered) current.push_back(candidate.path.native());
    if (!ensure_selected_sources_available(*context.selection, current)) return archived_sessions_preflight_failed();
    for (auto& candidate : *discovered) {
      if (cleanup_source_selected(*context.selection, candidate.path.native())) kept.push_back(std::move(candidate));
    }
  } else {
    kept = std::move(*discovered);
  }

  std::uint64_t expected = 0;
  for (const auto& candidate : kept) expected = saturating_add(expected, candidate.bytes);
  if (context.dry_run) {
    auto result = archived_sessions_result(CleanupActionStatus::previewed, std::nullopt);
    result.bytes_expected = expected;
    result.affected_item_count = static_cast<std::uint64_t>(kept.size());
    return result;
  }

  const auto deletion = delete_archived_sessions(kept, *validated, context);
  log::info(kCodexArchivedSessionsLogTarget, "codex_archived_sessions_clean_finished",
            {{"expected_bytes", expected},
             {"released_bytes", deletion.released},
             {"affected_items", deletion.affected},
             {"failed_items", deletion.failed},
             {"cancelled", deletion.cancelled}});
  CleanupActionResult result;
  if (deletion.cancelled) {
    result = deletion.affected == 0
                 ? archived_sessions_result(CleanupActionStatus::blocked, CleanupReasonCode::cancelled)
                 : archived_sessions_result(CleanupActionStatus::partial, CleanupReasonCode::cancelled);
  } else if (deletion.failed == 0) {
    result = archived_sessions_result(CleanupActionStatus::completed, std::nullopt);
  } else {
    result =
        archived_sessions_result(deletion.affected == 0 ? CleanupActionStatus::failed : CleanupActionStatus::partial,
                                 CleanupReasonCode::itemsSkipped);
  }
  result.bytes_expected = expected;
  result.released_bytes = deletion.released;
  result.affected_item_count = deletion.affected;
  result.failed_item_count = deletion.failed;
  return result;
}

namespace {

class CodexArchivedSessionsCleaner final : public SpecialCleaner {
 public:
  explicit CodexArchivedSessionsCleaner(ArchivedSessionsDirectoryLocator locator) : locator_(std::move(locator)) {}

  std::string id() const override { return std::string(kCodexArchivedSessionsCleanerId); }
  CleanupActionKind action_kind() const override { return CleanupActionKind::delete_; }

  CleanupRuleScanResult preview(const CleanerPreviewContext& context) const override {
    const auto observe = [&context](const std::filesystem::path& path) {
      if (context.count_scanned) context.count_scanned(path.native(), 1, 0);
    };
    return preview_codex_archived_sessions(locator_(), context.cancelled, observe, context.clock);
  }

  CleanupActionResult execute(const CleanerExecutionContext& context) const override {
    return execute_codex_archived_sessions_cleaner(locator_(), context);
  }

 private:
  ArchivedSessionsDirectoryLocator locator_;
};

}  // namespace

std::shared_ptr<const SpecialCleaner> make_codex_archived_sessions_cleaner(ArchivedSessionsDirectoryLocator locator) {
  if (!locator) locator = [] { return codex_archived_sessions_directory(); };
  return std::make_shared<CodexArchivedSessionsCleaner>(std::move(locator));
}

}  // namespace quillmere::core::cleanup::cleaners
