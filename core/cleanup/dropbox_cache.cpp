#include "core/cleanup/dropbox_cache.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <utility>

#include "base/json/codec.h"
#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "base/sync/poisonable_mutex.h"
#include "core/cleanup/cleanup_fs.h"
#include "core/cleanup/execution_request.h"
#include "core/cleanup/project_roots/unlinked_file_read.h"
#include "core/filesystem/permanent_delete/deletion_targets.h"
#include "core/filesystem/permanent_delete/permanent_delete.h"
#include "core/shared/paths/host_path.h"
#include "core/shared/protected_paths/cleanup_roots.h"
#include "core/shared/protected_paths/host_context.h"
#include "platform/cleanup/custom_directory.h"
#include "platform/host/entry_owner.h"
#include "platform/host/file_system.h"
#include "platform/host/paths.h"

namespace quillmere::core::cleanup::cleaners {

namespace host = platform::host;
namespace log = base::log;
namespace paths = shared::paths;
namespace pd = filesystem::permanent_delete;
using base::numeric::saturating_add;
using platform::error::IoErrorKind;

namespace {

using DropboxFailure = DropboxCacheDiscoveryFailure;

std::string dropbox_ordering_key(const std::filesystem::path& path) { return paths::path_ordering_key(path.native()); }

bool dropbox_candidate_before(const DropboxCacheCandidate& a, const DropboxCacheCandidate& b) {
  if (a.bytes != b.bytes) return a.bytes > b.bytes;
  return dropbox_ordering_key(a.path) < dropbox_ordering_key(b.path);
}

// Reads one "info.json": the roots of its "personal" and "business" folders,
// appended to `roots` unless an equal key is there. Not found: nothing read.
std::expected<bool, DropboxFailure> read_dropbox_info_json(const std::filesystem::path& location,
                                                           std::vector<std::filesystem::path>& roots) {
  auto text = project_roots::read_unlinked_regular_file(location, kDropboxInfoMaxBytes);
  if (!text) {
    if (text.error().failure == project_roots::UnlinkedFileReadFailure::not_found) return false;
    return std::unexpected(DropboxFailure::incomplete_discovery);
  }
  if (!host::ensure_path_has_no_links(location)) return std::unexpected(DropboxFailure::incomplete_discovery);
  const auto document = base::json::parse_value(*text);
  if (!document || !document->is_object()) return std::unexpected(DropboxFailure::incomplete_discovery);
  for (const auto* account : {"personal", "business"}) {
    const auto member = document->find(account);
    if (member == document->end()) continue;
    if (!member->is_object()) return std::unexpected(DropboxFailure::incomplete_discovery);
    const auto path = member->find("path");
    if (path == member->end() || !path->is_string()) return std::unexpected(DropboxFailure::incomplete_discovery);
    const auto& text_path = path->get_ref<const std::string&>();
    if (text_path.empty() || text_path.find('\0') != std::string::npos) {
      return std::unexpected(DropboxFailure::incomplete_discovery);
    }
    const std::filesystem::path root(text_path);
    if (!root.is_absolute()) return std::unexpected(DropboxFailure::incomplete_discovery);
    const auto key = dropbox_ordering_key(root);
    const bool known = std::ranges::any_of(roots, [&](const auto& r) { return dropbox_ordering_key(r) == key; });
    if (!known) roots.push_back(root);
  }
  return true;
}

// Measures one entry of a cache folder; an entry that is a link or holds one
// (or anything unreadable) makes the list incomplete.
std::expected<std::optional<DropboxCacheCandidate>, DropboxFailure> measure_dropbox_cache_entry(
    const std::filesystem::path& cache_directory, const std::filesystem::path& entry,
    const DropboxCacheNotices& notices) {
  if (notices.measuring) notices.measuring(entry);
  const auto status = host::symlink_status(entry);
  if (!status) return std::unexpected(DropboxFailure::incomplete_discovery);
  if (cleanup_entry_is_link_like(cleanup_entry_metadata(*status)))
    return std::unexpected(DropboxFailure::incomplete_discovery);
  const auto measured = measure_cleanup_directory_tree(entry, {}, {});
  if (measured.skipped_count > 0) return std::unexpected(DropboxFailure::incomplete_discovery);
  if (measured.bytes == 0 && measured.file_count == 0) return std::optional<DropboxCacheCandidate>{};
  if (notices.measured) notices.measured(entry, measured.bytes, measured.file_count);
  return DropboxCacheCandidate{cleanup_modified_ms(*status), cache_directory, entry, measured.bytes,
                               measured.file_count};
}

CleanupRuleScanResult dropbox_record(ScanItemStatus status, bool available) {
  CleanupRuleScanResult record;
  record.rule_id = std::string(kDropboxCacheCleanerId);
  record.category = CleanupCategory::application;
  record.group = CleanupRuleGroup::application;
  record.risk = CleanupRisk::recoverable;
  record.recommended_selected = true;
  record.requires_app_close = true;
  record.available = available;
  record.status = status;
  return record;
}

CleanupActionResult dropbox_result(CleanupActionStatus status, std::optional<CleanupReasonCode> reason,
                                   std::uint64_t expected) {
  CleanupActionResult result;
  result.rule_id = std::string(kDropboxCacheCleanerId);
  result.action_kind = CleanupActionKind::delete_;
  result.status = status;
  result.reason_code = reason;
  result.bytes_expected = expected;
  return result;
}

CleanupActionResult dropbox_preflight_failed(std::uint64_t expected) {
  auto result = dropbox_result(CleanupActionStatus::failed, CleanupReasonCode::preflightFailed, expected);
  result.failed_item_count = 1;
  return result;
}

void log_dropbox_preflight_failed(std::string_view reason) {
  log::warn(kDropboxCacheLogTarget, "dropbox_cache_preflight_failed", {{"reason", reason}});
}

bool dropbox_candidates_equal(std::span<const DropboxCacheCandidate> a, std::span<const DropboxCacheCandidate> b) {
  return std::ranges::equal(a, b, [](const DropboxCacheCandidate& x, const DropboxCacheCandidate& y) {
    return x.cache_directory == y.cache_directory && x.path == y.path && x.bytes == y.bytes &&
           x.file_count == y.file_count && x.modified_at_ms == y.modified_at_ms;
  });
}

// The cache folder came from another program's settings: it is cleaned only
// while it is a link-free folder of the user's, outside the protected
// locations and the user's excluded folders. (The custom-rule policy that
// keeps rules out of synced folders does not apply: this is the sync
// client's own cache.)
std::expected<void, std::string> validate_dropbox_cache_directory(const std::filesystem::path& cache_directory,
                                                                  const CleanupExclusionPolicy& exclusions) {
  auto canonical = platform::cleanup::canonical_link_free_directory(cache_directory);
  if (!canonical) return std::unexpected(canonical.error().diagnostic);
  if (!paths::platform_paths_equal(*canonical, cache_directory)) {
    return std::unexpected(std::string("the cache folder is not in canonical form"));
  }
  const auto context = shared::protected_paths::current_host_protection_context();
  if (auto refused = shared::protected_paths::validate_cleanup_deletion_root(*canonical, context); !refused) {
    return std::unexpected(refused.error().diagnostic);
  }
  const auto owned = host::entry_owned_by_current_user(*canonical);
  if (!owned || !*owned) return std::unexpected(std::string("the cache folder is not owned by the current user"));
  if (cleanup_exclusion_policy_overlaps(exclusions, *canonical)) {
    return std::unexpected(std::string("the cache folder overlaps an excluded folder"));
  }
  return {};
}

}  // namespace

DropboxCacheEnvironment dropbox_cache_environment(platform::system_resources::ProcessView processes) {
  return {[] { return shared::known_folders::known_user_directories(); },
          [processes = std::move(processes)] { return running_dropbox_processes(processes); }};
}

std::vector<std::filesystem::path> dropbox_info_json_locations(
    const shared::known_folders::KnownUserDirectories& known) {
  std::vector<std::filesystem::path> locations;
  locations.push_back(known.user_profile / ".dropbox" / "info.json");
  for (const auto& root : known.application_data_roots) locations.push_back(root / "Dropbox" / "info.json");
  std::ranges::stable_sort(locations, {}, dropbox_ordering_key);
  const auto repeated = std::ranges::unique(locations, {}, dropbox_ordering_key);
  locations.erase(repeated.begin(), repeated.end());
  return locations;
}

std::span<const std::string_view> dropbox_process_names() {
  static constexpr std::array<std::string_view, 2> names{"Dropbox.exe", "DropboxUpdate.exe"};
  return names;
}

std::vector<std::string> dropbox_processes_in(const shared::processes::RunningProcessIndex& index) {
  std::vector<std::string> running;
  for (const auto name : dropbox_process_names()) {
    if (index.runs_process_named(name)) running.emplace_back(name);
  }
  return running;
}

std::optional<std::vector<std::string>> running_dropbox_processes(
    const platform::system_resources::ProcessView& processes) {
  const auto index = shared::processes::capture_running_process_index(processes, {});
  if (!index) return std::nullopt;
  return dropbox_processes_in(*index);
}

std::expected<std::vector<DropboxCacheCandidate>, DropboxCacheDiscoveryFailure> discover_dropbox_cache_candidates(
    const DropboxCacheEnvironment& environment, const DropboxCacheNotices& notices) {
  const auto cancelled = [&] { return notices.is_cancelled && notices.is_cancelled(); };
  const auto known = environment.known_directories();
  if (!known) return std::unexpected(DropboxFailure::incomplete_discovery);

  std::vector<std::filesystem::path> roots;
  bool configuration_read = false;
  for (const auto& location : dropbox_info_json_locations(*known)) {
    if (cancelled()) return std::unexpected(DropboxFailure::cancelled);
    const auto read = read_dropbox_info_json(location, roots);
    if (!read) return std::unexpected(read.error());
    configuration_read = configuration_read || *read;
  }
  if (!configuration_read) return std::unexpected(DropboxFailure::not_found);
  if (roots.empty()) return std::unexpected(DropboxFailure::incomplete_discovery);
  std::ranges::stable_sort(roots, {}, dropbox_ordering_key);

  std::vector<DropboxCacheCandidate> candidates;
  std::set<std::string> seen;
  for (const auto& root : roots) {
    if (cancelled()) return std::unexpected(DropboxFailure::cancelled);
    const auto cache_directory = root / kDropboxCacheFolderName;
    if (!seen.insert(dropbox_ordering_key(cache_directory)).second) continue;
    if (!host::status(cache_directory)) continue;  // this folder has no cache
    if (notices.measuring) notices.measuring(cache_directory);
    const auto own = host::symlink_status(cache_directory);
    if (!own || !own->is_directory() || !host::ensure_path_has_no_links(cache_directory)) {
      return std::unexpected(DropboxFailure::incomplete_discovery);
    }
    auto listing = list_cleanup_directory(cache_directory);
    if (!listing || listing->failure) return std::unexpected(DropboxFailure::incomplete_discovery);
    for (const auto& name : listing->names) {
      if (cancelled()) return std::unexpected(DropboxFailure::cancelled);
      auto candidate = measure_dropbox_cache_entry(cache_directory, cache_directory / name, notices);
      if (!candidate) return std::unexpected(candidate.error());
      if (*candidate) candidates.push_back(std::move(**candidate));
    }
  }
  std::ranges::sort(candidates, dropbox_candidate_before);
  return candidates;
}

bool DropboxCachePreviewSnapshot::store(std::optional<std::vector<DropboxCacheCandidate>> candidates) {
  const base::sync::PoisonableMutex::Lock lock(mutex_);
  if (!lock.usable()) return false;
  candidates_ = std::move(candidates);
  return true;
}

std::optional<std::vector<DropboxCacheCandidate>> DropboxCachePreviewSnapshot::load() const {
  const base::sync::PoisonableMutex::Lock lock(mutex_);
  if (!lock.usable()) return std::nullopt;
  return candidates_;
}

CleanupRuleScanResult preview_dropbox_cache(const DropboxCacheEnvironment& environment,
                                            const DropboxCacheNotices& notices, const platform::host::Clock& clock) {
  const auto start = clock.now();
  const auto finish = [&](CleanupRuleScanResult record) {
    record.scan_elapsed_ms = clock.elapsed_ms(start);
    return record;
  };
  const auto limited = [&](std::optional<std::string_view> reason) {
    if (reason) log::warn(kDropboxCacheLogTarget, "dropbox_cache_preview_limited", {{"reason", *reason}});
    return finish(dropbox_record(ScanItemStatus::limited, true));
  };
  (void)environment.snapshot->store(std::nullopt);

  auto discovered = discover_dropbox_cache_candidates(environment, notices);
  if (!discovered) {
    switch (discovered.error()) {
      case DropboxFailure::not_found:
        return finish(dropbox_record(ScanItemStatus::not_applicable, false));
      case DropboxFailure::cancelled:
        return limited(std::nullopt);
      case DropboxFailure::incomplete_discovery:
        return limited("incompleteDiscovery");
    }
  }
  const auto running = environment.running_processes();
  if (!running) return limited("processSnapshotUnavailable");
  if (!environment.snapshot->store(*discovered)) return limited("previewSnapshotUnavailable");

  const auto count = static_cast<std::uint64_t>(discovered->size());
  ScanItemStatus status = ScanItemStatus::found;
  if (count == 0) {
    status = ScanItemStatus::clean;
  } else if (!running->empty()) {
    status = ScanItemStatus::requires_close;
  }
  auto record = dropbox_record(status, true);
  for (const auto& candidate : *discovered) {
    record.bytes = saturating_add(record.bytes, candidate.bytes);
    record.file_count = saturating_add(record.file_count, candidate.file_count);
    if (record.sources.size() < kDropboxCacheSourceLimit) {
      record.sources.push_back({paths::platform_strip_verbatim_prefix(candidate.path), candidate.bytes,
                                candidate.file_count, candidate.modified_at_ms, std::nullopt});
    }
  }
  record.source_count = count;
  record.sources_truncated = count > kDropboxCacheSourceLimit;
  record.selectable = count > 0;
  record.running_processes = *running;
  return finish(std::move(record));
}

DropboxCacheDeletionOutcome delete_dropbox_cache_candidates(std::span<const DropboxCacheCandidate> candidates,
                                                            const DropboxCacheEnvironment& environment,
                                                            const CleanerExecutionContext& context) {
  DropboxCacheDeletionOutcome outcome;
  const auto fail = [&outcome] { outcome.failed_items = saturating_add(outcome.failed_items, 1); };
  for (const auto& candidate : candidates) {
    if (context.cancelled && context.cancelled()) {
      outcome.cancelled = true;
      break;
    }
    const auto running = environment.running_processes();
    if (!running) {
      log::warn(kDropboxCacheLogTarget, "dropbox_cache_delete_blocked", {{"reason", "processSnapshotUnavailable"}});
      outcome.process_snapshot_unavailable = true;
      fail();
      break;
    }
    if (!running->empty()) {
      log::warn(kDropboxCacheLogTarget, "dropbox_cache_delete_blocked", {{"reason", "applicationRestarted"}});
      outcome.running_processes = *running;
      fail();
      break;
    }
    if (candidate.cache_directory.filename() != kDropboxCacheFolderName ||
        !paths::platform_paths_equal(candidate.path.parent_path(), candidate.cache_directory) ||
        paths::platform_paths_equal(candidate.path, candidate.cache_directory)) {
      fail();
      continue;
    }
    auto target = pd::inspect_permanent_delete_target(candidate.path, context.deleter);
    if (!target) {
      log::warn(kDropboxCacheLogTarget, "dropbox_cache_delete_skipped",
                {{"reason", "identityCaptureFailed"}, {"error", target.error().message}});
      fail();
      continue;
    }
    const auto measured = measure_cleanup_directory_tree(candidate.path, {}, {});
    if (measured.skipped_count > 0 || measured.bytes != candidate.bytes ||
        measured.file_count != candidate.file_count) {
      fail();  // the target's handle closes with it
      continue;
    }
    auto deleted =
        pd::permanently_delete_item(std::move(*target), measured.bytes, measured.file_count, context.deleter);
    if (deleted) {
      outcome.released_bytes = saturating_add(outcome.released_bytes, measured.bytes);
      outcome.affected_items = saturating_add(outcome.affected_items, measured.file_count);
      if (context.report_item) context.report_item(candidate.path.native(), measured.file_count, measured.bytes);
      continue;
    }
    const auto& error = deleted.error();
    outcome.released_bytes = saturating_add(outcome.released_bytes, error.removed_bytes);
    outcome.affected_items = saturating_add(outcome.affected_items, error.removed_files);
    fail();
    log::warn(kDropboxCacheLogTarget, "dropbox_cache_delete_failed",
              {{"partial", error.partial},
               {"released_bytes", error.removed_bytes},
               {"affected_item_count", error.removed_files},
               {"error", error.message}});
  }
  return outcome;
}

CleanupActionResult execute_dropbox_cache_cleaner(const DropboxCacheEnvironment& environment,
                                                  const CleanerExecutionContext& context) {
  const auto snapshot = environment.snapshot->load();
  if (!snapshot) {
    log_dropbox_preflight_failed("missingPreview");
    return dropbox_preflight_failed(0);
  }
  std::vector<DropboxCacheCandidate> kept;
  if (context.selection != nullptr) {
    std::vector<std::string> current;
    for (const auto& candidate : *snapshot) current.push_back(candidate.path.native());
    if (!ensure_selected_sources_available(*context.selection, current)) return dropbox_preflight_failed(0);
    for (const auto& candidate : *snapshot) {
      if (cleanup_source_selected(*context.selection, candidate.path.native())) kept.push_back(candidate);
    }
  } else {
    kept = *snapshot;
  }
  std::uint64_t expected = 0;
  for (const auto& candidate : kept) expected = saturating_add(expected, candidate.bytes);

  const auto running = environment.running_processes();
  if (!running) {
    log_dropbox_preflight_failed("processSnapshotUnavailable");
    return dropbox_preflight_failed(expected);
  }
  if (!running->empty()) {
    auto result = dropbox_result(CleanupActionStatus::blocked, CleanupReasonCode::runningProcesses, expected);
    result.failed_item_count = 1;
    result.running_processes = *running;
    return result;
  }

  DropboxCacheNotices quiet;
  quiet.is_cancelled = context.cancelled;
  const auto rediscovered = discover_dropbox_cache_candidates(environment, quiet);
  if (!rediscovered) {
    log_dropbox_preflight_failed("rediscoveryFailed");
    return dropbox_preflight_failed(expected);
  }
  if (!dropbox_candidates_equal(*rediscovered, *snapshot)) {
    log::warn(kDropboxCacheLogTarget, "dropbox_cache_preflight_failed",
              {{"reason", "candidateSnapshotChanged"},
               {"expected_count", static_cast<std::uint64_t>(snapshot->size())},
               {"actual_count", static_cast<std::uint64_t>(rediscovered->size())}});
    return dropbox_preflight_failed(expected);
  }

  std::set<std::filesystem::path> cache_directories;
  for (const auto& candidate : kept) cache_directories.insert(candidate.cache_directory);
  for (const auto& cache_directory : cache_directories) {
    if (auto valid = validate_dropbox_cache_directory(cache_directory, context.exclusions); !valid) {
      log::warn(kDropboxCacheLogTarget, "dropbox_cache_preflight_failed",
                {{"reason", "rootRefused"}, {"error", valid.error()}});
      return dropbox_preflight_failed(expected);
    }
  }

  if (context.dry_run) return dropbox_result(CleanupActionStatus::previewed, std::nullopt, expected);

  const auto outcome = delete_dropbox_cache_candidates(kept, environment, context);
  (void)environment.snapshot->store(std::nullopt);
  log::info(kDropboxCacheLogTarget, "dropbox_cache_cleanup_finished",
            {{"candidate_count", static_cast<std::uint64_t>(kept.size())},
             {"expected_bytes", expected},
             {"released_bytes", outcome.released_bytes},
             {"affected_items", outcome.affected_items},
             {"failed_items", outcome.failed_items},
             {"cancelled", outcome.cancelled},
             {"process_snapshot_unavailable", outcome.process_snapshot_unavailable},
             {"running_process_count", static_cast<std::uint64_t>(outcome.running_processes.size())}});

  using Status = CleanupActionStatus;
  using Reason = CleanupReasonCode;
  const bool affected = outcome.affected_items > 0;
  const bool failed = outcome.failed_items > 0;
  Status status = Status::completed;
  std::optional<Reason> reason;
  if (outcome.cancelled) {
    // Stopped with candidates left: never a completed cleanup, even when nothing failed.
    status = affected ? Status::partial : Status::blocked;
    reason = Reason::cancelled;
  } else if (!outcome.running_processes.empty()) {
    status = affected ? Status::partial : Status::blocked;
    reason = Reason::runningProcesses;
  } else if (failed && outcome.process_snapshot_unavailable) {
    status = affected ? Status::partial : Status::failed;
    reason = Reason::preflightFailed;
  } else if (failed) {
    status = affected ? Status::partial : Status::failed;
    reason = Reason::itemsSkipped;
  }
  auto result = dropbox_result(status, reason, expected);
  result.released_bytes = outcome.released_bytes;
  result.affected_item_count = outcome.affected_items;
  result.failed_item_count = outcome.failed_items;
  result.running_processes = outcome.running_processes;
  return result;
}

namespace {

class DropboxCacheCleaner final : public SpecialCleaner {
 public:
  explicit DropboxCacheCleaner(DropboxCacheEnvironment environment) : environment_(std::move(environment)) {}

  std::string id() const override { return std::string(kDropboxCacheCleanerId); }
  CleanupActionKind action_kind() const override { return CleanupActionKind::delete_; }

  CleanupRuleScanResult preview(const CleanerPreviewContext& context) const override {
    DropboxCacheNotices notices;
    notices.is_cancelled = context.cancelled;
    if (context.count_scanned) {
      notices.measured = [&context](const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t files) {
        context.count_scanned(path.native(), files, bytes);
      };
    }
    return preview_dropbox_cache(environment_, notices, context.clock);
  }

  CleanupActionResult execute(const CleanerExecutionContext& context) const override {
    return execute_dropbox_cache_cleaner(environment_, context);
  }

  void forget_preview() const override { (void)environment_.snapshot->store(std::nullopt); }

 private:
  DropboxCacheEnvironment environment_;
};

}  // namespace

std::shared_ptr<const SpecialCleaner> make_dropbox_cache_cleaner(DropboxCacheEnvironment environment) {
  return std::make_shared<DropboxCacheCleaner>(std::move(environment));
}

}  // namespace quillmere::core::cleanup::cleaners
