#include "core/cleanup/scan_measurement.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "base/log/log.h"
#include "base/numeric/saturating.h"
#include "base/text/utf8_text.h"
#include "core/cleanup/cleanup_fs.h"
#include "core/filesystem/directory_aggregate.h"
#include "core/filesystem/entry_metadata.h"
#include "core/filesystem/storage_traversal.h"
#include "core/shared/paths/host_path.h"
#include "platform/host/file_system.h"
#include "platform/host/named_thread.h"
#include "platform/host/clock.h"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>

namespace quillmere::core::cleanup {

namespace log = quillmere::base::log;

using base::numeric::saturating_add;
using shared::progress::ScanProgressStage;

namespace {

constexpr auto kAnalyzing = ScanProgressStage::analyzing;
// A worker takes part in its task's folder walk (and in other tasks' walks in
// the same arena): it keeps the stack a thread of the process had by default.
constexpr std::size_t kCleanupScanWorkerStackBytes = 8 * 1024 * 1024;

std::optional<std::uint64_t> later_time(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

void add_skipped(RuleMeasurements& measurements, std::optional<rules::ScanPlanRuleActivation> owner) {
  if (!owner) return;
  auto& m = measurements[owner->rule_index];
  m.skipped_count = saturating_add(m.skipped_count, 1);
}

// The folder walks inside a task keep to the task's arena when it is narrower
// than the machine: only on a device that pays for each seek.
std::size_t task_walk_width() {
  const int arena_width = tbb::this_task_arena::max_concurrency();
  return arena_width < tbb::info::default_concurrency() ? static_cast<std::size_t>(std::max(arena_width, 1)) : 0;
}

// Reports each folder the walk enters; the files are counted as the folder is
// handed over, by the size the rules measure.
class TaskWalkProgress final : public filesystem::TraversalProgress {
 public:
  explicit TaskWalkProgress(shared::progress::ScanProgressTracker& tracker) : tracker_(tracker) {}
  void reset_counts() override {}
  void directory_entered(std::string_view path) override { tracker_.report_scan_progress_path(kAnalyzing, path); }
  void entries_counted(std::string_view, std::uint64_t, std::uint64_t) override {}

 private:
  shared::progress::ScanProgressTracker& tracker_;
};

// Walks one task root on the shared walk (analyze_by_traversal), which
// decides what is a link, a mount, an unreadable entry or a folder it cannot
// open; each folder is handed over as it is listed and its files charged to
// their owners. Folders the plan has no use for are left out through the
// walk's `enter` question, protected roots through its `is_protected` question
// before their metadata is read. What a folder's files share (their candidate
// owners ranked best first, each owner's source and totals) is worked out once
// per folder, not per file. Each worker thread sums into its own totals; they
// are merged once the walk has ended, so the result does not depend on which
// worker took which folder.
class TaskWalk {
 public:
  explicit TaskWalk(const CleanupTaskContext& context)
      : context_(context), single_activation_(context.task.activations.size() == 1) {}

  void walk_root(const std::string& root, const platform::host::EntryStatus& status) {
    const auto metadata = cleanup_entry_metadata(status);
    if (cleanup_entry_is_link_like(metadata)) {
      skip_path(root);
      return;
    }
    if (!status.is_directory()) {
      context_.tracker.count_scanned_entry(kAnalyzing, root, metadata.size);
      if (counted_before(status.link_count, status.identity.device, status.identity.inode)) return;
      charge_owner(rules::find_scan_plan_entry_owner(context_.plan, context_.task, root, metadata), metadata,
                   cleanup_modified_ms(status), root);
      return;
    }
    context_.tracker.report_scan_progress_path(kAnalyzing, root);
    if (!rules::scan_plan_should_descend(context_.plan, context_.task, root)) return;
    shared_ = cleanup_folder_is_shared(status.mode);
    TaskWalkProgress progress(context_.tracker);
    filesystem::TraversalRequest request;
    request.root = root;
    request.protection_mode = shared::protected_paths::ProtectionMode::file;
    request.cancel = context_.cancellation;
    request.progress = &progress;
    request.max_width = task_walk_width();
    // Whatever lies in a cache folder is the cache's, a deletion's leftovers included.
    request.enter_deletion_staging = true;
    request.list_unmeasured = true;
    request.enter = [this](std::string_view folder) {
      if (!rules::scan_plan_should_descend(context_.plan, context_.task, folder)) return false;
      const auto* held = context_.exclusions.in_use.get();
      const bool look = shared_ || (held != nullptr && !held->empty());
      std::optional<platform::host::EntryStatus> status;
      if (look) {
        if (auto read = platform::host::symlink_status(std::filesystem::path(folder))) status = *read;
      }
      // A running program's working folder is left out whole, with what it holds.
      if (held != nullptr && status && held->holds(status->identity)) {
        if (const auto owner = rules::scan_plan_entry_owner_for_path(context_.plan, context_.task, folder)) {
          left_in_use(owner->rule_index, std::string(folder));
        }
        return false;
      }
      // In a shared folder another user's folder is not the user's to clean, nor to read.
      if (!shared_) return true;
      return status && cleanup_entry_is_users_own(status->owner_uid, status->mode, true);
    };
    if (!context_.exclusions.empty()) {
      request.may_hold_protected = [this](std::string_view folder) {
        return cleanup_exclusion_policy_overlaps(context_.exclusions, std::filesystem::path(folder));
      };
      request.is_protected = [this](std::string_view path, shared::protected_paths::ProtectionMode) {
        return cleanup_exclusion_policy_contains(context_.exclusions, std::filesystem::path(path));
      };
    }
    request.listing = [this](const filesystem::ListedDirectory& folder) -> std::optional<std::string> {
      take(folder);
      return std::nullopt;
    };
    auto walked = filesystem::analyze_by_traversal(std::move(request));
    if (!walked && walked.error().code != shared::error::CoreErrorCode::OperationCancelled) {
      // Only when no descriptor is to be had: the tree is told as not measured.
      log::warn(kScanLogTarget, "cleanup_task_walk_failed", {{"error", walked.error().diagnostic}});
      skip_path(root);
    }
  }

  // Adds what every worker found to the task's results.
  void merge_into(RuleMeasurements& measurements, RuleSources& sources, RuleEmptyDirectories& empty_directories) {
    for (auto& tally : tallies_) {
      for (const auto& [rule, m] : tally.measurements) measurements[rule].add(m);
      for (auto& [rule, map] : tally.sources) {
        auto& target = sources[rule];
        for (auto& [path, source] : map) target[path].add(source);
      }
    }
    for (auto& tally : tallies_) {
      for (auto& [rule, map] : tally.empty_directories) {
        auto& target = empty_directories[rule];
        for (auto& [path, identity] : map) {
          if (target.contains(path)) continue;
          if (target.size() < kMaximumEmptyDirectoriesPerRule) {
            target.emplace(path, identity);
          } else {
            auto& m = measurements[rule];
            m.skipped_count = saturating_add(m.skipped_count, 1);
          }
        }
      }
    }
  }

 private:
  struct OwnerSlot {
    CleanupMeasurement* measurement = nullptr;
    CleanupSourceMeasurement* source = nullptr;
  };
  // A worker's buffers, reused from folder to folder: a folder is handed over
  // whole on one thread.
  struct Scratch {
    std::vector<std::size_t> candidates;  // activation indices, outermost root first
    std::vector<std::size_t> ranked;      // the folder's candidates, best owner first
    std::vector<OwnerSlot> slots;         // one per ranked candidate
    std::string entry_path;
    // The last changes of the folders below the task root down to the one being taken.
    std::vector<platform::host::WallTime> folder_changes;
  };
  // Where a folder stands in the plan's ownership tree.
  struct Scope {
    const rules::ScanPlanOwnershipNode* node = nullptr;  // null once the path leaves the tree
    bool valid = true;                                   // every component below the task root is valid UTF-8
  };
  struct Tally {
    RuleMeasurements measurements;
    RuleSources sources;
    RuleEmptyDirectories empty_directories;
  };

  // What a running program holds is not offered: it is counted as skipped, and named.
  void left_in_use(std::uint64_t rule_index, std::string path) {
    auto& m = tallies_.local().measurements[rule_index];
    m.skipped_count = saturating_add(m.skipped_count, 1);
    context_.exclusions.in_use->note_left_out(rule_index, std::move(path));
  }
  bool in_use(std::uint64_t rule_index, const filesystem::EntryMetadata& listed, const std::string& path) {
    const auto* held = context_.exclusions.in_use.get();
    if (held == nullptr || !held->holds({listed.device, listed.inode})) return false;
    left_in_use(rule_index, path);
    return true;
  }

  void skip_path(std::string_view path) {
    add_skipped(tallies_.local().measurements,
                rules::scan_plan_entry_owner_for_path(context_.plan, context_.task, path));
  }

  // A file with several names holds its blocks once: only its first name met counts.
  bool counted_before(std::uint64_t link_count, std::uint64_t device, std::uint64_t inode) {
    if (link_count <= 1) return false;
    const std::scoped_lock lock(linked_files_mutex_);
    return !linked_files_.emplace(device, inode).second;
  }

  void charge_owner(const std::optional<rules::ScanPlanRuleActivation>& owner, const rules::EntryMetadata& metadata,
                    std::optional<std::uint64_t> modified_ms, std::string_view path) {
    if (!owner) return;
    auto& tally = tallies_.local();
    auto& m = tally.measurements[owner->rule_index];
    m.bytes = saturating_add(m.bytes, metadata.size);
    m.file_count = saturating_add(m.file_count, 1);
    auto source = rules::cleanup_source_path_for_entry(context_.plan.dialect, owner->root_path, path);
    tally.sources[owner->rule_index][source].add({modified_ms, metadata.size, 1});
  }

  // The folder's place in the ownership tree and its candidate owners, from
  // its path below the task root: the root's activations, then those of each
  // tree node the path passes through. The plan owns no entry whose path it
  // cannot read as text, unless the task has one owner only.
  Scope scope_of(std::string_view folder, Scratch& scratch) const {
    const auto& root = context_.task.root_path;
    Scope scope{&context_.task.trie, true};
    scratch.candidates.assign(context_.task.trie.activations.begin(), context_.task.trie.activations.end());
    std::string_view rest = folder.size() > root.size() ? folder.substr(root.size()) : std::string_view{};
    while (!rest.empty()) {
      const auto start = rest.find_first_not_of('/');
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const auto end = rest.find('/');
      const auto name = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
      scope.valid = scope.valid && base::text::is_valid_utf8(name);
      if (!scope.valid && !single_activation_) {
        scratch.candidates.clear();
        return Scope{nullptr, false};
      }
      if (scope.node == nullptr) continue;
      const auto found = scope.node->children.find(name);
      if (found == scope.node->children.end()) {
        scope.node = nullptr;
        continue;
      }
      scope.node = &found->second;
      scratch.candidates.insert(scratch.candidates.end(), scope.node->activations.begin(),
                                scope.node->activations.end());
    }
    return scope;
  }

  // Best owner first; equals keep the order of their roots, as the plan's own
  // lookup keeps the first of equals. A few candidates at most: an insertion
  // sort, which needs no buffer.
  void rank_candidates(Scratch& scratch) {
    scratch.ranked = scratch.candidates;
    const auto& activations = context_.task.activations;
    auto& ranked = scratch.ranked;
    for (std::size_t i = 1; i < ranked.size(); ++i) {
      const auto moving = ranked[i];
      std::size_t j = i;
      while (j > 0 &&
             rules::scan_plan_activation_outranks(context_.plan, activations[moving], activations[ranked[j - 1]])) {
        ranked[j] = ranked[j - 1];
        --j;
      }
      ranked[j] = moving;
    }
    scratch.slots.assign(ranked.size(), OwnerSlot{});
  }

  // The file whose full path is `path` and whose name is `name`, inside the
  // folder whose candidates `scratch` ranked and described by `scope`.
  void measure_file(Scratch& scratch, const Scope& scope, std::string_view name, const std::string& path,
                    const filesystem::EntryMetadata& listed) {
    auto metadata = cleanup_entry_metadata(listed);
    metadata.folder_changes = scratch.folder_changes;
    const auto modified_ms = cleanup_modified_ms(listed);
    if (!single_activation_) {
      // A rule root named like this file: the plan's own lookup decides.
      if (scope.node != nullptr && scope.node->children.contains(name)) {
        const auto owner = rules::find_scan_plan_entry_owner(context_.plan, context_.task, path, metadata);
        if (owner && in_use(owner->rule_index, listed, path)) return;
        if (counted_before(listed.link_count, listed.device, listed.inode)) return;
        charge_owner(owner, metadata, modified_ms, path);
        return;
      }
      // The plan owns no entry whose path it cannot read as text.
      if (!scope.valid || !base::text::is_valid_utf8(name)) return;
    }
    const auto& activations = context_.task.activations;
    std::size_t rank = 0;
    for (; rank < scratch.ranked.size(); ++rank) {
      const auto& candidate = activations[scratch.ranked[rank]];
      if (rules::evaluate_cleanup_matcher(context_.plan.dialect, candidate.root_path, path, metadata,
                                          context_.plan.rules[candidate.rule_index].matcher, context_.plan.ages_at)) {
        break;
      }
    }
    if (rank == scratch.ranked.size()) return;
    const auto& owner = activations[scratch.ranked[rank]];
    if (in_use(owner.rule_index, listed, path) || counted_before(listed.link_count, listed.device, listed.inode)) {
      return;
    }
    auto& slot = scratch.slots[rank];
    if (slot.measurement == nullptr) {
      auto& tally = tallies_.local();
      slot.measurement = &tally.measurements[owner.rule_index];
      // Every file of one directory falls in the same source of an owner.
      slot.source = &tally.sources[owner.rule_index]
                                  [rules::cleanup_source_path_for_entry(context_.plan.dialect, owner.root_path, path)];
    }
    slot.measurement->bytes = saturating_add(slot.measurement->bytes, metadata.size);
    slot.measurement->file_count = saturating_add(slot.measurement->file_count, 1);
    slot.source->add({modified_ms, metadata.size, 1});
  }

  // One folder as the walk listed it.
  void take(const filesystem::ListedDirectory& folder) {
    if (context_.cancellation.stop_requested()) return;
    if (!folder.opened) {
      skip_path(folder.path);
      return;
    }
    Scratch& scratch = scratch_.local();
    auto& path = scratch.entry_path;
    path.assign(folder.path);
    if (path.empty() || path.back() != '/') path.push_back('/');
    const std::size_t name_start = path.size();
    const auto entry_path = [&](std::string_view name) -> const std::string& {
      path.resize(name_start);
      path.append(name);
      return path;
    };
    // Links, other file systems and what could not be read are never measured
    // or entered: a scan stays on the task root's device. A link is nothing
    // left unmeasured: it holds no data, and a cleanup removes it as a link.
    if (folder.unmeasured != nullptr) {
      for (const auto& entry : *folder.unmeasured) {
        if (shared_ && !users_own(entry.metadata)) continue;
        if (filesystem::is_plain_link(entry.metadata)) continue;
        skip_path(entry_path(entry.name));
      }
    }
    if (folder.unread != nullptr) {
      for (const auto& entry : *folder.unread) skip_path(entry_path(entry.name));
    }
    const Scope scope = scope_of(folder.path, scratch);
    rank_candidates(scratch);
    scratch.folder_changes.clear();
    for (const auto* above = folder.folder; above != nullptr && above->metadata != nullptr; above = above->parent) {
      scratch.folder_changes.push_back(cleanup_entry_metadata(*above->metadata).last_change);
    }
    std::ranges::reverse(scratch.folder_changes);
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    for (const auto& file : folder.files) {
      if (context_.cancellation.stop_requested()) return;
      // Another user's file in a shared folder is neither offered nor counted as left out.
      if (shared_ && !users_own(file.metadata)) continue;
      // Pipes, sockets and devices hold no data and a cleanup leaves them be: measured, nothing.
      if (file.metadata.special) continue;
      files += 1;
      bytes = saturating_add(bytes, file.metadata.logical_bytes);
      measure_file(scratch, scope, file.name, entry_path(file.name), file.metadata);
    }
    if (files > 0) context_.tracker.count_scanned_entries(kAnalyzing, folder.path, files, bytes);
    if (!folder.complete) {
      skip_path(folder.path);
    } else if (folder.entry_count == 0) {
      record_empty_directory(std::string(folder.path));
    }
  }

  void record_empty_directory(const std::string& path) {
    auto owner = rules::scan_plan_owner_rule_index(context_.plan, context_.task, path);
    if (!owner) return;
    auto& tally = tallies_.local();
    auto& map = tally.empty_directories[*owner];
    if (map.contains(path)) return;
    auto& m = tally.measurements[*owner];
    if (map.size() >= kMaximumEmptyDirectoriesPerRule) {
      m.skipped_count = saturating_add(m.skipped_count, 1);
      return;
    }
    auto status = platform::host::symlink_status(std::filesystem::path(path));
    if (!status || !status->is_directory()) {
      m.skipped_count = saturating_add(m.skipped_count, 1);
      return;
    }
    map.emplace(path, status->identity);
  }

  static bool users_own(const filesystem::EntryMetadata& metadata) {
    return cleanup_entry_is_users_own(metadata.owner_uid, metadata.mode, false);
  }

  const CleanupTaskContext& context_;
  bool single_activation_;
  // The task root is a folder shared by every user (see cleanup_folder_is_shared).
  bool shared_ = false;
  tbb::enumerable_thread_specific<Scratch> scratch_;
  tbb::enumerable_thread_specific<Tally> tallies_;
  std::mutex linked_files_mutex_;
  std::set<std::pair<std::uint64_t, std::uint64_t>> linked_files_;
};

bool try_direct_aggregate(const CleanupTaskContext& context, const platform::host::EntryStatus& status,
                          RuleMeasurements& measurements, RuleSources& sources) {
  const auto& task = context.task;
  if (!status.is_directory() || task.activations.size() != 1) return false;
  // A shared folder is walked entry by entry: only its user's own entries count.
  if (cleanup_folder_is_shared(status.mode)) return false;
  const auto& activation = task.activations.front();
  if (activation.rule_index >= context.plan.rules.size()) return false;
  const auto& rule = context.plan.rules[activation.rule_index];
  if (!shared::paths::platform_paths_equal(activation.root_path, task.root_path)) return false;
  if (rule.matcher.kind != rules::CompiledMatcherKind::all || rule.remove_empty_directories) return false;
  if (cleanup_exclusion_policy_overlaps(context.exclusions, task.root_path)) return false;

  shared::progress::ScanProgressTaskCounter counter(context.tracker);
  auto outcome = filesystem::aggregate_directory_root(
      task.root_path, filesystem::DirectoryAggregateMode::Cleanup, context.cancellation,
      [&](std::string_view path, std::uint64_t files, std::uint64_t bytes) {
        counter.count_task_scanned_entries(kAnalyzing, path, files, bytes);
      },
      {}, task_walk_width());
  if (auto* aggregate = std::get_if<filesystem::DirectoryAggregate>(&outcome)) {
    counter.report_scan_progress_delta(kAnalyzing, task.root_path, aggregate->file_count, aggregate->bytes);
    auto& m = measurements[activation.rule_index];
    m.add({aggregate->bytes, aggregate->file_count, aggregate->skipped_count});
    auto& rule_sources = sources[activation.rule_index];
    for (const auto& entry : aggregate->entries) {
      if (entry.bytes == 0 && entry.file_count == 0) continue;
      rule_sources[entry.path].add({entry.modified_at_ms, entry.bytes, entry.file_count});
    }
    log::debug(kScanLogTarget, "cleanup_directory_aggregate_finished",
               {{"strategy", aggregate->strategy},
                {"file_count", aggregate->file_count},
                {"bytes", aggregate->bytes},
                {"skipped_count", aggregate->skipped_count}});
    return true;
  }
  // Withdraw what the aggregate counted, so the walk counts each file once.
  counter.report_scan_progress_delta(kAnalyzing, task.root_path, 0, 0);
  const auto& error = std::get<filesystem::DirectoryAggregateError>(outcome);
  if (std::holds_alternative<filesystem::DirectoryAggregateCancelled>(error)) return true;
  log::warn(kScanLogTarget, "cleanup_directory_aggregate_fallback",
            {{"error", std::get<filesystem::DirectoryAggregateFailed>(error).text}});
  return false;
}

// Results of finished tasks, from the workers to the scheduler. Bounded, so
// a worker waits when the scheduler lags behind.
struct CleanupRootTaskResult {
  RuleMeasurements measurements;
  RuleSources sources;
  RuleEmptyDirectories empty_directories;
  std::uint64_t task_index = 0;
  std::uint64_t elapsed_ms = 0;
};

class CleanupResultChannel {
 public:
  CleanupResultChannel(std::size_t capacity, std::size_t senders) : capacity_(capacity), senders_(senders) {}

  bool send(CleanupRootTaskResult result) {
    std::unique_lock lock(mutex_);
    can_send_.wait(lock, [&] { return queue_.size() < capacity_ || receiver_gone_; });
    if (receiver_gone_) return false;
    queue_.push_back(std::move(result));
    can_receive_.notify_one();
    return true;
  }
  std::optional<CleanupRootTaskResult> receive() {
    std::unique_lock lock(mutex_);
    can_receive_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
    if (queue_.empty()) return std::nullopt;
    auto result = std::move(queue_.front());
    queue_.pop_front();
    can_send_.notify_one();
    return result;
  }
  void sender_done() {
    const std::scoped_lock lock(mutex_);
    if (senders_ > 0) --senders_;
    can_receive_.notify_all();
  }
  void close_receiver() {
    const std::scoped_lock lock(mutex_);
    receiver_gone_ = true;
    can_send_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable can_send_;
  std::condition_variable can_receive_;
  std::deque<CleanupRootTaskResult> queue_;
  std::size_t capacity_;
  std::size_t senders_;
  bool receiver_gone_ = false;
};

struct CleanupScanWorkerContext {
  CleanupResultChannel& channel;
  std::atomic<std::uint64_t>& next_task;
  const rules::CleanupScanPlan& plan;
  shared::progress::ScanProgressTracker& tracker;
  std::stop_token cancellation;
  const CleanupExclusionPolicy& exclusions;
  const CleanupTaskMeasurer& measure;
  const platform::host::MonotonicClock& clock;
};

void run_cleanup_scan_worker(const CleanupScanWorkerContext& context) {
  for (;;) {
    if (context.cancellation.stop_requested()) return;
    const auto index = context.next_task.fetch_add(1);
    if (index >= context.plan.task_roots.size()) return;
    const auto started = context.clock();
    const auto& task = context.plan.task_roots[index];
    context.tracker.report_scan_progress_path(kAnalyzing, task.root_path);
    CleanupRootTaskResult result;
    result.task_index = index;
    const CleanupTaskContext task_context{context.plan, task, context.tracker, context.cancellation,
                                          context.exclusions};
    context.measure(task_context, result.measurements, result.sources, result.empty_directories);
    result.elapsed_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(context.clock() - started).count());
    if (!context.channel.send(std::move(result))) return;
  }
}

void merge_task_result(CleanupScanAggregates& aggregates, CleanupRootTaskResult& result) {
  for (const auto& [rule, m] : result.measurements) {
    if (rule < aggregates.rule_measurements.size()) aggregates.rule_measurements[rule].add(m);
  }
  for (auto& [rule, map] : result.sources) {
    if (rule >= aggregates.rule_sources.size()) continue;
    auto& target = aggregates.rule_sources[rule];
    for (auto& [path, source] : map) target[path].add(source);
  }
  for (auto& [rule, map] : result.empty_directories) {
    if (rule >= aggregates.rule_empty_directories.size()) continue;
    auto& target = aggregates.rule_empty_directories[rule];
    for (auto& [path, identity] : map) {
      if (target.contains(path)) continue;
      if (target.size() < kMaximumEmptyDirectoriesPerRule) {
        target.emplace(path, identity);
      } else {
        auto& m = aggregates.rule_measurements[rule];
        m.skipped_count = saturating_add(m.skipped_count, 1);
      }
    }
  }
}

}  // namespace

void CleanupSourceMeasurement::add(const CleanupSourceMeasurement& other) noexcept {
  bytes = saturating_add(bytes, other.bytes);
  file_count = saturating_add(file_count, other.file_count);
  newest_modified_ms = later_time(newest_modified_ms, other.newest_modified_ms);
}

void scan_cleanup_task_root(const CleanupTaskContext& context, RuleMeasurements& measurements, RuleSources& sources,
                            RuleEmptyDirectories& empty_directories) {
  if (context.cancellation.stop_requested()) return;
  const std::filesystem::path root(context.task.root_path);
  if (cleanup_exclusion_policy_contains(context.exclusions, root)) return;
  auto status = platform::host::symlink_status(root);
  if (!status) return;
  if (try_direct_aggregate(context, *status, measurements, sources)) return;
  TaskWalk walk(context);
  walk.walk_root(context.task.root_path, *status);
  walk.merge_into(measurements, sources, empty_directories);
}

CleanupSourceDetails collect_sorted_cleanup_source_details(const SourceMap& sources) {
  CleanupSourceDetails out;
  for (const auto& [path, source] : sources) {
    if (source.bytes == 0 && source.file_count == 0) continue;
    out.details.push_back({shared::paths::platform_strip_verbatim_prefix(std::filesystem::path(path)), source.bytes,
                           source.file_count, source.newest_modified_ms, std::nullopt});
  }
  std::ranges::sort(out.details, [](const CleanupSourceDetail& a, const CleanupSourceDetail& b) {
    if (a.bytes != b.bytes) return a.bytes > b.bytes;
    return a.path < b.path;
  });
  out.source_count = out.details.size();
  out.truncated = out.details.size() > kMaximumSourceDetails;
  if (out.truncated) out.details.resize(kMaximumSourceDetails);
  return out;
}

CleanupScanSchedulerConfiguration configure_cleanup_scan_workers(const rules::CleanupScanPlan& plan,
                                                                 std::span<const platform::host::VolumeDetails> volumes,
                                                                 std::uint64_t available_worker_count,
                                                                 const platform::host::DeviceAccessProber& probe) {
  using platform::host::DeviceAccess;
  using platform::host::VolumeDeviceClass;
  const auto volume_of = [&](const rules::ScanPlanTaskRoot& task) -> const platform::host::VolumeDetails* {
    for (const auto& volume : volumes) {
      if (shared::paths::platform_paths_equal(volume.mount_point, std::filesystem::path(task.volume))) return &volume;
    }
    return nullptr;
  };
  const auto class_of = [](const platform::host::VolumeDetails* volume) {
    return volume != nullptr ? volume->device_class : VolumeDeviceClass::Unknown;
  };
  // Each rotational or unlisted volume's probe answer. Most rule roots are small
  // or missing, so a few of the volume's roots are asked before its flag stands.
  std::map<std::string, std::pair<std::optional<platform::host::DeviceAccessVerdict>, std::size_t>> probed;
  if (probe) {
    for (const auto& task : plan.task_roots) {
      const auto device_class = class_of(volume_of(task));
      if (device_class != VolumeDeviceClass::Rotational && device_class != VolumeDeviceClass::Unknown) continue;
      auto& [verdict, tries] = probed[task.volume];
      if (verdict || tries >= kProbedRootsPerVolume) continue;
      ++tries;
      verdict = probe(std::filesystem::path(task.root_path));
      if (!verdict) continue;
      log::info(kScanLogTarget, "cleanup_scan_device_probed",
                {{"volume", task.volume},
                 {"device_class", platform::host::volume_device_class_name(device_class)},
                 {"device_access", platform::host::device_access_label(verdict->access)},
                 {"reason", verdict->reason},
                 {"serial_reads_per_second", verdict->serial_reads_per_second},
                 {"concurrent_reads_per_second", verdict->concurrent_reads_per_second},
                 {"readers", verdict->timings.readers}});
    }
  }
  std::uint64_t limit = kMaximumScanWorkers;
  std::set<VolumeDeviceClass> classes;
  std::set<std::string_view> access;
  bool seek_bound = false;
  for (const auto& task : plan.task_roots) {
    const auto* volume = volume_of(task);
    std::uint64_t task_limit = volume != nullptr ? volume->concurrency_limit : 1;
    classes.insert(class_of(volume));
    const auto found = probed.find(task.volume);
    if (found != probed.end() && found->second.first) {
      const auto& verdict = *found->second.first;
      access.insert(platform::host::device_access_label(verdict.access));
      if (verdict.access == DeviceAccess::Concurrent) {
        task_limit = kProbedConcurrentLimit;
      } else {
        seek_bound = true;
      }
    }
    limit = std::min(limit, task_limit);
  }
  if (plan.task_roots.empty()) {
    classes = {VolumeDeviceClass::Unknown};
    limit = 1;
  }
  CleanupScanSchedulerConfiguration configuration;
  for (auto device_class : classes) {
    if (!configuration.device_classes.empty()) configuration.device_classes += ',';
    configuration.device_classes += platform::host::volume_device_class_name(device_class);
  }
  for (const auto a : access) {
    if (!configuration.device_access.empty()) configuration.device_access += ',';
    configuration.device_access += a;
  }
  const std::uint64_t tasks = std::max<std::uint64_t>(plan.task_roots.size(), 1);
  configuration.worker_count =
      std::max<std::uint64_t>(1, std::min({tasks, limit, std::max<std::uint64_t>(available_worker_count, 1)}));
  // A device that pays for each seek walks no wider than its task workers.
  if (seek_bound) configuration.walk_width = std::max<std::uint64_t>(limit, 1);
  return configuration;
}

std::expected<CleanupScanAggregates, std::string> run_cleanup_scan_scheduler(
    const rules::CleanupScanPlan& plan, shared::progress::ScanProgressTracker& tracker, std::stop_token cancellation,
    std::uint64_t worker_count, const CleanupExclusionPolicy& exclusions, const platform::host::MonotonicClock& clock,
    const CleanupTaskMeasurer& measure, std::uint64_t walk_width) {
  const auto rule_count = plan.rules.size();
  CleanupScanAggregates aggregates;
  aggregates.rule_measurements.resize(rule_count);
  aggregates.rule_scan_times.resize(rule_count);
  aggregates.rule_sources.resize(rule_count);
  aggregates.rule_empty_directories.resize(rule_count);
  std::vector<std::uint64_t> remaining(rule_count, 0);
  for (const auto& task : plan.task_roots) {
    std::set<std::uint64_t> named;
    for (const auto& a : task.activations) named.insert(a.rule_index);
    for (auto rule : named) {
      if (rule < rule_count) ++remaining[rule];
    }
  }
  const auto task_count = plan.task_roots.size();
  if (task_count == 0) return aggregates;

  const auto workers =
      static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(task_count, worker_count)));
  const CleanupTaskMeasurer default_measurer = scan_cleanup_task_root;
  const CleanupTaskMeasurer& used = measure ? measure : default_measurer;
  CleanupResultChannel channel(workers, workers);
  std::atomic<std::uint64_t> next_task{0};
  std::atomic<bool> worker_failed{false};
  const CleanupScanWorkerContext context{channel, next_task, plan, tracker, cancellation, exclusions, used, clock};
  // The folder walks inside each task share one arena: as wide as the machine,
  // or as the device allows when each of its seeks costs.
  std::optional<tbb::task_arena> arena;
  if (walk_width != 0) arena.emplace(static_cast<int>(walk_width));
  std::vector<platform::host::NamedThread> threads;
  threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    auto started = platform::host::NamedThread::start(
        "cleanup scan",
        [&context, &channel, &worker_failed, &arena] {
          // An exception must never leave a worker thread: it would end the process.
          try {
            if (arena) {
              arena->execute([&context] { run_cleanup_scan_worker(context); });
            } else {
              run_cleanup_scan_worker(context);
            }
          } catch (...) {
            worker_failed.store(true);
          }
          channel.sender_done();
        },
        kCleanupScanWorkerStackBytes);
    if (started) {
      threads.push_back(std::move(*started));
    } else {
      log::warn(kScanLogTarget, "cleanup_scan_worker_spawn_failed", {{"error", started.error().diagnostic}});
      channel.sender_done();
    }
  }
  if (threads.empty()) {
    return std::unexpected(std::string("cleanup scan worker terminated unexpectedly"));
  }

  std::uint64_t completed = 0;
  while (auto result = channel.receive()) {
    ++completed;
    merge_task_result(aggregates, *result);
    std::set<std::uint64_t> named;
    for (const auto& a : plan.task_roots[result->task_index].activations) named.insert(a.rule_index);
    for (auto rule : named) {
      if (rule >= rule_count) continue;
      aggregates.rule_scan_times[rule] = saturating_add(aggregates.rule_scan_times[rule], result->elapsed_ms);
      if (remaining[rule] > 0) --remaining[rule];
      if (remaining[rule] == 0 && !cancellation.stop_requested()) {
        const auto& roots = plan.rules[rule].roots;
        tracker.complete_scan_progress_step(kAnalyzing, roots.empty() ? std::string("/") : roots.front(),
                                            aggregates.rule_measurements[rule].bytes);
      }
    }
  }
  channel.close_receiver();
  for (auto& thread : threads) thread.join();
  if (worker_failed.load()) return std::unexpected(std::string("cleanup scan worker terminated unexpectedly"));
  if (cancellation.stop_requested()) return std::unexpected(std::string("scan cancelled"));
  if (completed != task_count) {
    return std::unexpected("cleanup scan incomplete: expected " + std::to_string(task_count) + ", completed " +
                           std::to_string(completed));
  }
  log::debug(kScanLogTarget, "cleanup_scan_scheduler_finished",
             {{"worker_count", static_cast<std::uint64_t>(workers)},
              {"task_count", static_cast<std::uint64_t>(task_count)},
              {"completed_task_count", completed},
              {"cancelled", cancellation.stop_requested()}});
  return aggregates;
}

}  // namespace quillmere::core::cleanup
