#include "core/cleanup/project_artifacts/project_artifact_cleaner.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <utility>

#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "core/cleanup/execution_request.h"
#include "core/cleanup/project_artifacts/rule_catalog.h"
#include "core/cleanup/project_roots/codex_worktrees.h"
#include "core/filesystem/permanent_delete/deletion_targets.h"
#include "core/filesystem/permanent_delete/permanent_delete.h"
#include "core/shared/paths/host_path.h"
#include "core/shared/protected_paths/cleanup_roots.h"
#include "core/shared/protected_paths/host_context.h"
#include "platform/host/paths.h"

namespace quillmere::core::cleanup::project_artifacts {

namespace log = base::log;
namespace pd = filesystem::permanent_delete;
using base::numeric::saturating_add;
using shared::paths::bounded_display_path;
using shared::paths::platform_strip_verbatim_prefix;

namespace {

std::string_view artifact_status_log_name(CleanupActionStatus status) {
  switch (status) {
    case CleanupActionStatus::blocked:
      return "Blocked";
    case CleanupActionStatus::previewed:
      return "Previewed";
    case CleanupActionStatus::completed:
      return "Completed";
    case CleanupActionStatus::partial:
      return "Partial";
    case CleanupActionStatus::failed:
      return "Failed";
    case CleanupActionStatus::notReached:
      return "NotReached";
    case CleanupActionStatus::cutShort:
      return "CutShort";
  }
  return "Failed";
}

CleanupRuleScanResult artifact_entry_base(const std::string& rule_id) {
  CleanupRuleScanResult entry;
  entry.rule_id = rule_id;
  entry.category = CleanupCategory::project;
  entry.group = CleanupRuleGroup::project;
  entry.risk = CleanupRisk::recoverable;
  entry.available = true;
  return entry;
}

std::optional<std::filesystem::path> resolve_codex_worktree_home(const ProjectArtifactCleanerServices& services) {
  return services.resolve_codex_home ? services.resolve_codex_home() : std::nullopt;
}

}  // namespace

ProjectArtifactCleanerServices default_project_artifact_cleaner_services(
    std::shared_ptr<project_roots::ProjectRootIndex> index, platform::system_resources::ProcessView processes,
    const platform::host::Clock& clock) {
  ProjectArtifactCleanerServices services{.scan = default_project_scan_services(std::move(index), clock)};
  services.resolve_codex_home = []() -> std::optional<std::filesystem::path> {
    auto home = project_roots::resolve_codex_home();
    if (home) return *home;
    log::warn(kProjectArtifactsLogTarget, "codex_worktree_home_unavailable",
              {{"error", bounded_display_path(home.error().diagnostic)}});
    return std::nullopt;
  };
  services.running_codex_processes = [processes = std::move(processes)] {
    return project_roots::running_codex_application_processes(processes);
  };
  services.read_checkout_gitdir = [](const std::filesystem::path& checkout) {
    return project_roots::read_checkout_gitdir(checkout);
  };
  return services;
}

CleanupRuleScanResult project_artifact_rule_entry(const ProjectArtifactRuleScan& scan, bool scan_incomplete,
                                                  std::uint64_t elapsed_ms) {
  auto entry = artifact_entry_base(scan.rule.id);
  std::uint64_t complete_bytes = 0, complete_files = 0, incomplete_bytes = 0, incomplete_files = 0;
  for (const auto& c : scan.candidates) {
    if (c.held_back) {
      incomplete_bytes = saturating_add(incomplete_bytes, c.bytes);
      incomplete_files = saturating_add(incomplete_files, c.file_count);
    } else {
      complete_bytes = saturating_add(complete_bytes, c.bytes);
      complete_files = saturating_add(complete_files, c.file_count);
    }
  }
  if (scan_incomplete) {
    entry.status = ScanItemStatus::limited;
    entry.bytes = saturating_add(complete_bytes, incomplete_bytes);
    entry.file_count = saturating_add(complete_files, incomplete_files);
  } else if (complete_bytes > 0) {
    entry.status = ScanItemStatus::found;
    entry.bytes = complete_bytes;
    entry.file_count = complete_files;
  } else {
    entry.status = incomplete_bytes > 0 ? ScanItemStatus::limited : ScanItemStatus::clean;
    entry.bytes = incomplete_bytes;
    entry.file_count = saturating_add(complete_files, incomplete_files);
  }
  entry.selectable = entry.status == ScanItemStatus::found && entry.bytes > 0;
  for (const auto& c : scan.candidates) {
    CleanupSourceDetail source;
    source.path = platform_strip_verbatim_prefix(c.artifact_path);
    source.bytes = c.bytes;
    source.file_count = c.file_count;
    if (c.modified_at_ms) source.modified_at_ms = static_cast<std::uint64_t>(*c.modified_at_ms);
    source.block_reason = c.held_back;
    entry.sources.push_back(std::move(source));
  }
  std::ranges::sort(entry.sources, [](const CleanupSourceDetail& a, const CleanupSourceDetail& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.path < b.path;
  });
  entry.source_count = scan.candidates.size();
  entry.scan_elapsed_ms = elapsed_ms;
  return entry;
}

std::vector<CleanupRuleScanResult> preview_project_artifacts(std::span<const ProjectArtifactRuleSource> rules,
                                                             const ProjectArtifactPreviewRequest& request,
                                                             const ProjectArtifactCleanerServices& services) {
  ProjectArtifactScanOptions options;
  options.roots = request.roots;
  options.rules = rules;
  options.is_cancelled = request.is_cancelled;
  options.report_visited_path = request.report_visited_path;
  options.report_file_progress = request.report_file_progress;
  options.exclusions = request.exclusions;
  options.codex_home = resolve_codex_worktree_home(services);
  options.deep = request.deep;
  options.services = &services.scan;
  auto scan = scan_project_artifacts(options);
  std::vector<CleanupRuleScanResult> entries;
  if (!scan) {
    log::warn(kProjectArtifactsLogTarget, "project_artifact_preview_failed",
              {{"error", bounded_display_path(scan.error())}});
    for (const auto& rule : rules) {
      auto entry = artifact_entry_base(rule.id);
      entry.status = ScanItemStatus::limited;
      entries.push_back(std::move(entry));
    }
    return entries;
  }
  CodexProcessCheck process_check;
  const bool in_checkout = std::ranges::any_of(scan->rules, [](const ProjectArtifactRuleScan& r) {
    return std::ranges::any_of(r.candidates, [](const auto& c) { return c.codex_checkout.has_value(); });
  });
  if (in_checkout) {
    process_check = services.running_codex_processes
                        ? services.running_codex_processes()
                        : std::expected<std::vector<std::string>, std::string>(
                              std::unexpected(std::string("the running processes cannot be inspected")));
  }
  const std::uint64_t per_rule = scan->elapsed_ms / std::max<std::uint64_t>(scan->rules.size(), 1);
  for (const auto& rule_scan : scan->rules) {
    auto entry = project_artifact_rule_entry(rule_scan, scan->incomplete, per_rule);
    std::vector<GuardedArtifact> guarded;
    for (const auto& c : rule_scan.candidates) guarded.push_back({c.artifact_path, c.codex_checkout});
    guard_codex_worktree_sources(entry, guarded, process_check);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::expected<ProjectArtifactScan, std::string> preflight_project_artifact_candidates(
    std::span<const ProjectArtifactRuleSource> rules, const std::vector<std::string>& roots, bool deep,
    const ProbeCancelled& is_cancelled, const CleanupExclusionPolicy& exclusions,
    const ProjectArtifactCleanerServices& services) {
  ProjectArtifactScanOptions options;
  options.roots = roots;
  options.rules = rules;
  options.is_cancelled = is_cancelled;
  options.exclusions = exclusions;
  options.codex_home = resolve_codex_worktree_home(services);
  options.deep = deep;
  options.services = &services.scan;
  return scan_project_artifacts(options);
}

namespace {

// Checked again for every artifact, as for every other cleaner: a project may
// sit where nothing may be removed (system or installation folders, a volume
// root, or a folder that holds the user's own folders).
bool outside_protected_locations(const std::filesystem::path& artifact_path,
                                 const shared::protected_paths::HostProtectionContext& protection) {
  auto canonical = platform::host::canonicalize_path_without_links(artifact_path);
  return canonical && shared::protected_paths::validate_cleanup_deletion_root(*canonical, protection).has_value();
}

}  // namespace

CleanupActionResult execute_project_artifact_cleanup(const ProjectArtifactRuleScan& scan,
                                                     const ProjectArtifactExecution& execution,
                                                     const ProjectArtifactCleanerServices& services) {
  const auto& rule_id = scan.rule.id;
  if (execution.selection != nullptr) {
    std::vector<std::string> current;
    for (const auto& c : scan.candidates) current.push_back(platform_strip_verbatim_prefix(c.artifact_path));
    if (!ensure_selected_sources_available(*execution.selection, current)) {
      return new_failed_cleanup_action_result(rule_id, CleanupReasonCode::preflightFailed);
    }
  }
  // A candidate the preflight's checks held back (tracked by Git, or holding authored content
  // since the preview) is not deleted but stays in the list, to be counted and named as skipped;
  // one whose measurement was left incomplete was never on offer and is left out.
  struct WorkItem {
    const ProjectArtifactCandidate* candidate;
    bool held_back;
  };
  std::vector<WorkItem> work;
  std::uint64_t bytes_expected = 0;
  for (const auto& c : scan.candidates) {
    if (c.held_back == CleanupSourceBlockReason::incomplete_measurement) continue;
    if (execution.selection != nullptr &&
        !cleanup_source_selected(*execution.selection, platform_strip_verbatim_prefix(c.artifact_path))) {
      continue;
    }
    work.push_back({&c, c.held_back.has_value()});
    if (!c.held_back) bytes_expected = saturating_add(bytes_expected, c.bytes);
  }
  if (execution.dry_run) {
    return {rule_id, CleanupActionKind::delete_, CleanupActionStatus::previewed, std::nullopt, bytes_expected, 0, 0, 0,
            {}};
  }
  const auto cancelled = [&] { return execution.is_cancelled && execution.is_cancelled(); };
  const auto protection = shared::protected_paths::current_host_protection_context();
  std::uint64_t failed = 0, blocked = 0, preflight_failed = 0, released = 0, affected = 0;
  std::vector<std::string> processes;
  const auto op = execution.operation_id;
  const auto skip_authored = [&](const std::string& path_text, const std::string& error) {
    ++failed;
    ++preflight_failed;
    log::warn(kProjectArtifactsLogTarget, "project_artifact_delete_skipped",
              {{"operation_id", op},
               {"rule_id", rule_id},
               {"path", path_text},
               {"reason", "authoredContentOrUnknown"},
               {"error", bounded_display_path(error)}});
  };
  for (const auto& [candidate, held_back] : work) {
    if (cancelled()) {
      ++failed;
      break;
    }
    const auto path_text = bounded_display_path(candidate->artifact_path);
    if (held_back) {
      skip_authored(path_text, candidate->held_back_text.empty() ? std::string("artifact was held back by its checks")
                                                                 : candidate->held_back_text);
      continue;
    }
    if (project_artifact_exclusion_overlap(execution.exclusions, candidate->artifact_path)) {
      ++failed;
      ++preflight_failed;
      log::warn(kProjectArtifactsLogTarget, "project_artifact_delete_skipped",
                {{"operation_id", op}, {"rule_id", rule_id}, {"path", path_text}, {"reason", "exclusionOverlap"}});
      continue;
    }
    auto target = pd::inspect_permanent_delete_target(candidate->artifact_path, execution.deleter);
    if (!target) {
      ++failed;
      log::warn(kProjectArtifactsLogTarget, "project_artifact_delete_skipped",
                {{"rule_id", rule_id},
                 {"path", path_text},
                 {"reason", "identityCaptureFailed"},
                 {"error", target.error().message}});
      continue;
    }
    auto listing = list_directory_entries(candidate->project_root);
    const bool still_valid =
        listing &&
        project_matches_rule(candidate->project_root, listing->file_names, scan.rule.match, execution.exclusions) &&
        validate_artifact_directory(candidate->project_root, candidate->artifact_path).has_value() &&
        outside_protected_locations(candidate->artifact_path, protection);
    if (!still_valid) {
      ++failed;
      log::warn(kProjectArtifactsLogTarget, "project_artifact_delete_skipped",
                {{"rule_id", rule_id}, {"path", path_text}, {"reason", "revalidationFailed"}});
      continue;
    }
    if (candidate->codex_checkout) {
      const bool linked = services.read_checkout_gitdir && services.read_checkout_gitdir(*candidate->codex_checkout);
      if (!linked) {
        ++failed;
        ++preflight_failed;
        log::warn(kProjectArtifactsLogTarget, "project_artifact_delete_skipped",
                  {{"operation_id", op}, {"rule_id", rule_id}, {"reason", "codexCheckoutChanged"}});
        continue;
      }
      auto running = services.running_codex_processes
                         ? services.running_codex_processes()
                         : std::expected<std::vector<std::string>, std::string>(
                               std::unexpected(std::string("the running processes cannot be inspected")));
      if (!running) {
        ++failed;
        ++preflight_failed;
        log::warn(kProjectArtifactsLogTarget, "project_artifact_delete_skipped",
                  {{"operation_id", op},
                   {"rule_id", rule_id},
                   {"reason", "codexProcessInspectionFailed"},
                   {"error", running.error()}});
        continue;
      }
      if (!running->empty()) {
        for (const auto& name : *running) {
          if (std::ranges::none_of(processes, [&](const std::string& p) { return ascii_names_equal(p, name); })) {
            processes.push_back(name);
          }
        }
        ++failed;
        ++blocked;
        log::info(kProjectArtifactsLogTarget, "project_artifact_delete_skipped",
                  {{"operation_id", op},
                   {"rule_id", rule_id},
                   {"reason", "codexWritersRunning"},
                   {"process_count", static_cast<std::uint64_t>(processes.size())}});
        continue;
      }
    }
    const auto measured = aggregate_artifact_directory(candidate->artifact_path, execution.is_cancelled, {}, {});
    std::optional<ArtifactRefusal> refusal;
    if (measured.protected_entry) {
      refusal = {CleanupSourceBlockReason::authored_content,
                 "artifact contains protected authored entry: " + *measured.protected_entry};
    } else if (measured.skipped_count > 0) {
      ++failed;
      log::warn(kProjectArtifactsLogTarget, "project_artifact_delete_skipped",
                {{"rule_id", rule_id},
                 {"path", path_text},
                 {"reason", "incompleteMeasurement"},
                 {"skipped_count", measured.skipped_count}});
      continue;
    } else {
      refusal =
          inspect_artifact_tracked_files(candidate->artifact_path, execution.is_cancelled, services.scan.clock,
                                         services.scan.locate_git);
    }
    if (refusal) {
      skip_authored(path_text, refusal->text);
      continue;
    }
    auto deleted =
        pd::permanently_delete_item(std::move(*target), measured.bytes, measured.file_count, execution.deleter);
    if (deleted) {
      released = saturating_add(released, measured.bytes);
      affected = saturating_add(affected, measured.file_count);
      if (execution.report_item) execution.report_item(path_text, measured.file_count, measured.bytes);
    } else {
      released = saturating_add(released, deleted.error().removed_bytes);
      affected = saturating_add(affected, deleted.error().removed_files);
      ++failed;
      log::warn(kProjectArtifactsLogTarget, "project_artifact_delete_failed",
                {{"rule_id", rule_id},
                 {"path", path_text},
                 {"partial", deleted.error().partial},
                 {"released_bytes", deleted.error().removed_bytes},
                 {"affected_item_count", deleted.error().removed_files},
                 {"error", bounded_display_path(deleted.error().message)}});
    }
  }
  const bool was_cancelled = cancelled();
  CleanupActionStatus status;
  if (failed == 0) {
    status = CleanupActionStatus::completed;
  } else if (released > 0 || affected > 0) {
    status = CleanupActionStatus::partial;
  } else if (failed != blocked || was_cancelled) {
    status = CleanupActionStatus::failed;
  } else {
    status = CleanupActionStatus::blocked;
  }
  std::optional<CleanupReasonCode> reason;
  if (was_cancelled) {
    reason = CleanupReasonCode::cancelled;
  } else if (failed == 0) {
    reason = std::nullopt;
  } else if (failed == blocked) {
    reason = CleanupReasonCode::runningProcesses;
  } else if (failed == preflight_failed) {
    reason = CleanupReasonCode::preflightFailed;
  } else {
    reason = CleanupReasonCode::itemsSkipped;
  }
  log::info(kProjectArtifactsLogTarget, "project_artifact_execution_finished",
            {{"operation_id", op},
             {"rule_id", rule_id},
             {"status", artifact_status_log_name(status)},
             {"released_bytes", released},
             {"affected_item_count", affected},
             {"failed_item_count", failed},
             {"blocked_item_count", blocked},
             {"preflight_failed_count", preflight_failed},
             {"process_count", static_cast<std::uint64_t>(processes.size())}});
  return {rule_id, CleanupActionKind::delete_, status, reason, bytes_expected, released, affected,
          failed,  std::move(processes)};
}

namespace {

// The preview or the preflight of one cleanup run, shared by the rules' cleaners.
struct ArtifactRunState {
  std::mutex lock;
  std::optional<std::vector<CleanupRuleScanResult>> preview;
  std::optional<std::expected<ProjectArtifactScan, std::string>> preflight;
};

class ArtifactRunCache {
 public:
  std::shared_ptr<ArtifactRunState> state_for(std::uint64_t run_id) {
    if (run_id == 0) return std::make_shared<ArtifactRunState>();
    const std::scoped_lock lock(lock_);
    for (const auto& [id, state] : runs_) {
      if (id == run_id) return state;
    }
    runs_.emplace_back(run_id, std::make_shared<ArtifactRunState>());
    // A few recent runs: a scan and an execution may overlap.
    if (runs_.size() > 4) runs_.pop_front();
    return runs_.back().second;
  }

 private:
  std::mutex lock_;
  std::deque<std::pair<std::uint64_t, std::shared_ptr<ArtifactRunState>>> runs_;
};

struct ArtifactCleanerShared {
  std::vector<ProjectArtifactRuleSource> rules;
  std::shared_ptr<const ProjectArtifactCleanerServices> services;
  ArtifactRunCache cache;
};

class ProjectArtifactRuleCleaner final : public SpecialCleaner {
 public:
  ProjectArtifactRuleCleaner(std::shared_ptr<ArtifactCleanerShared> shared, std::size_t index)
      : shared_(std::move(shared)), index_(index) {}

  [[nodiscard]] std::string id() const override { return shared_->rules[index_].id; }
  [[nodiscard]] CleanupActionKind action_kind() const override { return CleanupActionKind::delete_; }

  [[nodiscard]] CleanupRuleScanResult preview(const CleanerPreviewContext& context) const override {
    auto state = shared_->cache.state_for(context.run_id);
    const std::scoped_lock lock(state->lock);
    if (!state->preview) {
      ProjectArtifactPreviewRequest request;
      request.roots = context.project_roots;
      request.deep = context.volume_scoped;
      request.is_cancelled = context.cancelled;
      request.exclusions = context.exclusions;
      if (context.count_scanned) {
        request.report_visited_path = [count = context.count_scanned](const std::filesystem::path& path) {
          count(path.native(), 0, 0);
        };
        request.report_file_progress = [count = context.count_scanned](const std::filesystem::path& path,
                                                                       std::uint64_t files, std::uint64_t bytes) {
          count(path.native(), files, bytes);
        };
      }
      state->preview = preview_project_artifacts(shared_->rules, request, *shared_->services);
    }
    const auto& entries = *state->preview;
    if (index_ < entries.size()) return entries[index_];
    return limited_cleaner_record(id(), CleanupCategory::project);
  }

  [[nodiscard]] CleanupActionResult execute(const CleanerExecutionContext& context) const override {
    auto state = shared_->cache.state_for(context.run_id);
    const std::scoped_lock lock(state->lock);
    if (!state->preflight) {
      state->preflight =
          preflight_project_artifact_candidates(shared_->rules, context.project_roots, context.volume_scoped,
                                                context.cancelled, context.exclusions, *shared_->services);
      if (!*state->preflight) {
        log::warn(kProjectArtifactsLogTarget, "project_artifact_execute_failed",
                  {{"reason", "preflight"}, {"error", bounded_display_path(state->preflight->error())}});
      }
    }
    // A preflight that failed, or whose candidate scan stopped short, is no ground to delete on:
    // what it did not reach could hold what makes a candidate unsafe.
    if (!*state->preflight || (*state->preflight)->incomplete) {
      return new_failed_cleanup_action_result(id(), CleanupReasonCode::preflightFailed);
    }
    // The preflight lists every rule; one it found nothing for has nothing to clean: what the
    // preview offered is gone, which the answer says instead of a clean of nothing.
    if (index_ >= (*state->preflight)->rules.size() || (*state->preflight)->rules[index_].candidates.empty()) {
      return new_failed_cleanup_action_result(id(), CleanupReasonCode::cleanerUnavailable);
    }
    ProjectArtifactExecution execution{.deleter = context.deleter};
    execution.selection = context.selection;
    execution.dry_run = context.dry_run;
    execution.is_cancelled = context.cancelled;
    execution.operation_id = context.run_id;
    execution.exclusions = context.exclusions;
    execution.report_item = context.report_item;
    return execute_project_artifact_cleanup((*state->preflight)->rules[index_], execution, *shared_->services);
  }

 private:
  std::shared_ptr<ArtifactCleanerShared> shared_;
  std::size_t index_;
};

}  // namespace

void register_project_artifact_cleaners_for(SpecialCleanerRegistry& registry,
                                            std::vector<ProjectArtifactRuleSource> rules,
                                            std::shared_ptr<const ProjectArtifactCleanerServices> services) {
  auto shared = std::make_shared<ArtifactCleanerShared>();
  shared->rules = std::move(rules);
  shared->services = std::move(services);
  for (std::size_t i = 0; i < shared->rules.size(); ++i) {
    registry.add(std::make_shared<ProjectArtifactRuleCleaner>(shared, i));
  }
}

void register_project_artifact_cleaners(SpecialCleanerRegistry& registry,
                                        std::shared_ptr<const ProjectArtifactCleanerServices> services) {
  auto catalog = loaded_project_artifact_catalog(SourcePlatform::linux);
  if (!catalog) {
    log::error(kProjectArtifactsLogTarget, "project_artifact_catalog_load_failed",
               {{"error", bounded_display_path(catalog.error())}});
    return;
  }
  register_project_artifact_cleaners_for(
      registry, std::vector<ProjectArtifactRuleSource>(catalog->begin(), catalog->end()), std::move(services));
}

void register_host_project_artifact_cleaners(SpecialCleanerRegistry& registry,
                                             std::shared_ptr<project_roots::ProjectRootIndex> index,
                                             const platform::system_resources::ProcessView& processes,
                                             const platform::host::Clock& clock) {
  register_project_artifact_cleaners(registry,
                                     std::make_shared<const ProjectArtifactCleanerServices>(
                                         default_project_artifact_cleaner_services(std::move(index), processes, clock)));
}

}  // namespace quillmere::core::cleanup::project_artifacts
