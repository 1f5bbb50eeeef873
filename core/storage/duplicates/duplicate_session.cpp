#include "core/storage/duplicates/duplicate_session.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <stop_token>
#include <unordered_map>

#include <fmt/format.h>

#include "base/numeric/saturating.h"
#include "core/filesystem/display_path.h"
#include "core/filesystem/permanent_delete/permanent_delete.h"
#include "core/history/history_store.h"
#include "core/history/record_builders.h"
#include "core/operations/operation_runner.h"
#include "core/operations/refusals.h"
#include "core/operations/result_sessions.h"
#include "core/shared/log/logger.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/protected_paths/host_context.h"
#include "core/shared/protected_paths/protected_paths.h"
#include "core/storage/duplicates/directory_aggregation.h"
#include "core/storage/duplicates/duplicate_hashing.h"
#include "core/storage/duplicates/duplicate_scan.h"
#include "core/storage/index/analysis_cache.h"
#include "platform/host/file_system.h"
#include "platform/host/heap_memory.h"
#include "platform/host/paths.h"

namespace quillmere::core::storage::duplicates {
namespace {

namespace host = platform::host;
namespace log = shared::log;
namespace ops = core::operations;
namespace pd = filesystem::permanent_delete;
using base::numeric::saturating_add;
using shared::error::CoreError;

constexpr std::string_view kDuplicateSessionLogTarget = "quillmere_core::storage::duplicates::service";

bool duplicate_session_within(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

enum class DuplicateRefusal : std::uint8_t {
  empty_selection,
  duplicate_selection,
  protected_root,
  candidate_changed,
  outside_scan_roots,
  session_expired,
  group_exhausted,
  unknown_candidate,
  ambiguous_candidate,
  unpaired_keys,
  session_unavailable,
};

constexpr ops::RefusalTable<DuplicateRefusal, 11> kDuplicateRefusals{{{
    {DuplicateRefusal::empty_selection, "empty_selection", "at least one duplicate file must be selected"},
    {DuplicateRefusal::duplicate_selection, "duplicate_selection", "a duplicate file was selected more than once"},
    {DuplicateRefusal::protected_root, "protected_root", "a protected duplicate item cannot be deleted"},
    {DuplicateRefusal::candidate_changed, "candidate_changed", "a duplicate file no longer matches the scan result"},
    {DuplicateRefusal::outside_scan_roots, "outside_scan_roots", "a duplicate item is outside the current scan roots"},
    {DuplicateRefusal::session_expired, "session_expired", kSessionExpiredText},
    {DuplicateRefusal::group_exhausted, "group_exhausted", "at least one file must remain in every duplicate group"},
    {DuplicateRefusal::unknown_candidate, "unknown_candidate", kUnknownSelectionText},
    {DuplicateRefusal::ambiguous_candidate, "ambiguous_candidate", kAmbiguousSelectionText},
    {DuplicateRefusal::unpaired_keys, "unpaired_keys", kUnpairedKeysText},
    {DuplicateRefusal::session_unavailable, "session_unavailable", kSessionUnavailableText},
}}};

DuplicateRefusal duplicate_session_refusal(ops::SessionMiss miss) {
  return miss == ops::SessionMiss::expired ? DuplicateRefusal::session_expired : DuplicateRefusal::session_unavailable;
}

// A selection the result does not allow (a key of another file, a group left empty, ...) is
// refused as invalid: sent again, it is refused again. Only a result that is gone is a failure.
CoreError duplicate_selection_refused(DuplicateRefusal refusal) {
  const bool session_gone =
      refusal == DuplicateRefusal::session_expired || refusal == DuplicateRefusal::session_unavailable;
  return session_gone ? kDuplicateRefusals.error(refusal) : kDuplicateRefusals.invalid(refusal);
}

// What a deletion checks an item of a group against.
struct DuplicateGroupFacts {
  DuplicateGroupKind kind = DuplicateGroupKind::file;
  std::string hash;
  std::uint64_t bytes_per_file = 0;
  std::uint64_t file_count_per_entry = 1;
};

// One accepted selection with what the scan recorded of it.
struct DuplicateDeletionTarget {
  DuplicateFileEntry entry;
  DuplicateGroupFacts group;
  std::string scan_root;
  std::size_t group_index = 0;
};

struct DuplicateDeletionPlan {
  std::vector<DuplicateDeletionTarget> targets;  // in session order
  // Per group index touched: the entries the selection keeps.
  std::map<std::size_t, std::vector<DuplicateFileEntry>> kept;
  std::map<std::size_t, DuplicateGroupFacts> groups;
  std::vector<std::string> protected_roots;
};

// Where an entry sits in the session: group and entry position.
using DuplicateEntryPlace = std::pair<std::size_t, std::size_t>;

// The session's entries as the shared index names them (by key, or by a
// shown text only one entry has), with their places in the session.
class DuplicateListedEntries {
 public:
  explicit DuplicateListedEntries(const DuplicateScanResult& result) : result_(result) {
    const auto& groups = result.groups;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (std::size_t e = 0; e < groups[g].entries.size(); ++e) {
        const std::string native = result.entry_path(groups[g], groups[g].entries[e]);
        index_.add(native, filesystem::display_path_text(native));
        places_.emplace_back(g, e);
      }
    }
  }

  [[nodiscard]] std::expected<DuplicateEntryPlace, DuplicateRefusal> select(
      const shared::paths::EntrySelection& selection) const {
    const auto found = index_.select(selection);
    if (found) return places_[*found];
    return std::unexpected(found.error() == shared::paths::EntrySelectionFailure::ambiguous
                               ? DuplicateRefusal::ambiguous_candidate
                               : DuplicateRefusal::unknown_candidate);
  }

  [[nodiscard]] std::string path_of(DuplicateEntryPlace place) const {
    const auto& group = result_.groups[place.first];
    return result_.entry_path(group, group.entries[place.second]);
  }

 private:
  const DuplicateScanResult& result_;
  ops::ListedEntryIndex index_;
  std::vector<DuplicateEntryPlace> places_;
};

std::expected<DuplicateDeletionPlan, DuplicateRefusal> plan_duplicate_deletion(
    const DuplicateScanResult& session, const std::vector<pd::PermanentDeleteCandidate>& candidates,
    const std::optional<std::vector<std::string>>& entry_keys);

std::expected<DuplicateDeletionPlan, DuplicateRefusal> validate_duplicate_deletion_selection(
    DuplicateSessions& sessions, std::uint64_t scan_id, const std::vector<pd::PermanentDeleteCandidate>& candidates,
    const std::optional<std::vector<std::string>>& entry_keys) {
  if (candidates.empty()) return std::unexpected(DuplicateRefusal::empty_selection);
  if (entry_keys && entry_keys->size() != candidates.size()) return std::unexpected(DuplicateRefusal::unpaired_keys);
  auto checked = sessions.with(
      scan_id, [&](const DuplicateScanResult& session) -> std::expected<DuplicateDeletionPlan, DuplicateRefusal> {
        return plan_duplicate_deletion(session, candidates, entry_keys);
      });
  if (!checked) return std::unexpected(duplicate_session_refusal(checked.error()));
  return std::move(*checked);
}

std::expected<DuplicateDeletionPlan, DuplicateRefusal> plan_duplicate_deletion(
    const DuplicateScanResult& session, const std::vector<pd::PermanentDeleteCandidate>& candidates,
    const std::optional<std::vector<std::string>>& entry_keys) {
  const auto& groups = session.groups;
  const DuplicateListedEntries listed(session);
  // The selected entries with their candidates; a selection naming no entry
  // is reported once every named one was checked.
  std::map<DuplicateEntryPlace, const pd::PermanentDeleteCandidate*> selected;
  bool unknown = false;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    auto place = listed.select(entry_keys ? shared::paths::EntrySelection(c.path, (*entry_keys)[i])
                                          : shared::paths::EntrySelection(c.path));
    if (!place) {
      if (place.error() != DuplicateRefusal::unknown_candidate) return std::unexpected(place.error());
      unknown = true;
      continue;
    }
    if (!selected.emplace(*place, &c).second) {
      return std::unexpected(DuplicateRefusal::duplicate_selection);
    }
  }
  DuplicateDeletionPlan plan;
  plan.protected_roots = session.native_protected_roots;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& group = groups[g];
    if (group.entries.empty()) continue;
    std::size_t chosen = 0;
    for (std::size_t e = 0; e < group.entries.size(); ++e) chosen += selected.contains({g, e}) ? 1 : 0;
    if (chosen == 0) continue;
    if (chosen == group.entries.size()) {
      return std::unexpected(DuplicateRefusal::group_exhausted);
    }
    for (std::size_t e = 0; e < group.entries.size(); ++e) {
      const DuplicateFileEntry entry = session.entry(group, group.entries[e]);
      const auto hit = selected.find({g, e});
      if (hit == selected.end()) {
        plan.kept[g].push_back(entry);
        continue;
      }
      const pd::PermanentDeleteCandidate& c = *hit->second;
      // The time is optional: without it the session's own record of the file decides, and the
      // deletion re-checks the file against that record.
      if (c.expected_bytes != entry.bytes ||
          (c.expected_modified_at_ms && c.expected_modified_at_ms != entry.modified_at_ms)) {
        return std::unexpected(DuplicateRefusal::candidate_changed);
      }
      const bool in_protected =
          std::any_of(plan.protected_roots.begin(), plan.protected_roots.end(), [&](const std::string& root) {
            return duplicate_session_within(entry.native_path, root) ||
                   (group.kind == DuplicateGroupKind::directory && duplicate_session_within(root, entry.native_path));
          });
      if (in_protected || entry.delete_policy == DuplicateDeletePolicy::protected_entry) {
        return std::unexpected(DuplicateRefusal::protected_root);
      }
      std::string root;
      for (const auto& r : session.native_roots) {
        if (duplicate_session_within(entry.native_path, r) && r.size() >= root.size()) root = r;
      }
      if (root.empty()) return std::unexpected(DuplicateRefusal::outside_scan_roots);
      const DuplicateGroupFacts facts{group.kind, group.hash(), group.bytes_per_file, group.file_count_per_entry};
      plan.groups[g] = facts;
      plan.targets.push_back({entry, facts, root, g});
    }
  }
  if (unknown) return std::unexpected(DuplicateRefusal::unknown_candidate);
  return plan;
}

// A file still is the one the scan read: same object, size and times. The
// change time catches a rewrite whose modification time was put back, and a
// new file that reuses the inode number.
bool duplicate_file_unchanged(const DuplicateFileEntry& entry) {
  auto status = host::symlink_status(entry.native_path);
  return status && status->is_regular_file() && status->identity.device == entry.device &&
         status->identity.inode == entry.inode && status->modified_ns == entry.modified_ns &&
         status->changed_ns == entry.changed_ns && status->size == entry.bytes;
}

// A kept copy still stands where the scan saw it, with the content its group
// was made of: a kept folder is read again in full, as a deleted one is.
bool duplicate_kept_copy_holds(const DuplicateFileEntry& entry, const DuplicateGroupFacts& group,
                               const std::atomic<bool>& cancelled) {
  if (group.kind == DuplicateGroupKind::file) return duplicate_file_unchanged(entry);
  auto status = host::symlink_status(entry.native_path);
  if (!status || !status->is_directory() || status->identity.device != entry.device ||
      status->identity.inode != entry.inode) {
    return false;
  }
  return verify_duplicate_directory_unchanged(entry.native_path, group.hash, group.bytes_per_file,
                                              group.file_count_per_entry, cancelled)
      .has_value();
}

struct DuplicateDeletedItem {
  std::string path;
  std::uint64_t logical = 0;
  std::uint64_t allocated = 0;
  std::uint64_t items = 1;
  bool folder = false;
};

std::expected<DuplicateDeletedItem, std::string> delete_duplicate_folder(
    const DuplicateDeletionTarget& target, const std::vector<std::string>& protected_roots, const pd::Deleter& deleter,
    const std::atomic<bool>& cancelled) {
  const std::string& path = target.entry.native_path;
  auto inspected = pd::inspect_permanent_delete_target(path, deleter);
  if (!inspected) return std::unexpected(inspected.error().message);
  if (!inspected->metadata.is_directory())
    return std::unexpected(std::string("only regular directories can be permanently deleted"));
  if (!target.entry.modified_at_ms ||
      inspected->metadata.modified_ns / 1'000'000 != static_cast<std::int64_t>(*target.entry.modified_at_ms)) {
    return std::unexpected(std::string("the directory changed after scanning"));
  }
  auto canonical = host::canonicalize_path_without_links(path);
  if (!canonical) return std::unexpected("failed to access the requested directory: " + canonical.error().diagnostic);
  auto canonical_root = host::canonicalize_path_without_links(target.scan_root);
  if (!canonical_root) {
    return std::unexpected("failed to access the duplicate scan root: " + canonical_root.error().diagnostic);
  }
  const std::string& folder = canonical->native();
  for (const auto& root : protected_roots) {
    if (duplicate_session_within(folder, root) || duplicate_session_within(root, folder)) {
      return std::unexpected(std::string("a protected duplicate item cannot be deleted"));
    }
  }
  if (folder == canonical_root->native() || !duplicate_session_within(folder, canonical_root->native())) {
    return std::unexpected(std::string("the directory is outside the current duplicate scan root"));
  }
  const auto protection = deleter.protection();
  if (shared::protected_paths::classify_protected_system_path(
          *canonical, *canonical_root, shared::protected_paths::ProtectionMode::directory, protection) !=
      shared::protected_paths::ProtectedPathClass::unprotected) {
    return std::unexpected(std::string("Quillmere cannot process a protected duplicate directory"));
  }
  // The folder is deleted for what it holds: its content is read again in full.
  auto verified = verify_duplicate_directory_unchanged(folder, target.group.hash, target.entry.bytes,
                                                       target.group.file_count_per_entry, cancelled);
  if (!verified) return std::unexpected(std::move(verified.error().diagnostic));
  auto again = host::canonicalize_path_without_links(path);
  if (!again) return std::unexpected(again.error().diagnostic);
  if (again->native() != folder) return std::unexpected(std::string("the directory changed during safety validation"));
  auto deleted = pd::permanently_delete_item(std::move(*inspected), target.entry.bytes,
                                             target.group.file_count_per_entry, deleter);
  // A failed run is a failure even when part of the folder is gone: the
  // engine's text says where anything left behind now lies.
  if (!deleted) return std::unexpected(deleted.error().message);
  return DuplicateDeletedItem{path, verified->bytes, verified->allocated_bytes, target.group.file_count_per_entry,
                              true};
}

// The session drops what is gone, and its totals follow.
void remove_deleted_from_session(DuplicateScanResult& session, const std::vector<std::string>& removed_native) {
  auto& groups = session.groups;
  for (auto& group : groups) {
    std::erase_if(group.entries, [&](const DuplicateItemRef& e) {
      const std::string path = session.entry_path(group, e);
      return std::any_of(removed_native.begin(), removed_native.end(),
                         [&](const std::string& p) { return duplicate_session_within(path, p); });
    });
  }
  std::erase_if(groups, [](const DuplicateGroupRecord& g) { return g.entries.size() < 2; });
  session.duplicate_file_count = 0;
  session.total_duplicate_bytes = 0;
  session.reclaimable_bytes = 0;
  for (auto& g : groups) {
    g.reclaimable_bytes = duplicate_group_reclaimable_bytes(session, g);
    session.duplicate_file_count = saturating_add(
        session.duplicate_file_count, g.entries.size() > std::numeric_limits<std::uint64_t>::max() /
                                                             std::max<std::uint64_t>(g.file_count_per_entry, 1)
                                          ? std::numeric_limits<std::uint64_t>::max()
                                          : g.entries.size() * g.file_count_per_entry);
    for (const auto& e : g.entries) {
      session.total_duplicate_bytes =
          saturating_add(session.total_duplicate_bytes, session.entry_allocated_bytes(g, e));
    }
    session.reclaimable_bytes = saturating_add(session.reclaimable_bytes, g.reclaimable_bytes);
  }
  sort_duplicate_groups(groups);
  session.total_group_count = groups.size();
  session.truncated = false;
  session.returned_group_count = groups.size();
}

using DuplicateOutcome = ops::OperationOutcome<DuplicateDeletedItem>;

history::PermanentDeleteResult result_of(std::span<const DuplicateDeletionTarget> targets,
                                         const DuplicateOutcome& outcome) {
  history::PermanentDeleteResult result;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& item = outcome.items[i];
    if (!item) continue;
    if (!item->has_value()) {
      result.failed.push_back({targets[i].entry.native_path, item->error().text});
      continue;
    }
    result.removed_paths.push_back(targets[i].entry.native_path);
    result.released_bytes = saturating_add(result.released_bytes, (*item)->allocated);
  }
  return result;
}

// The selection's size by one of the entries' measures. The history takes what it holds on disk:
// the figure the page confirmed and the one a deletion releases, so its expected and released
// sizes compare like with like.
std::uint64_t selected_bytes_of(std::span<const DuplicateDeletionTarget> targets,
                                std::uint64_t DuplicateFileEntry::*measure) {
  std::uint64_t bytes = 0;
  for (const auto& target : targets) bytes = saturating_add(bytes, target.entry.*measure);
  return bytes;
}

std::vector<std::string> requested_paths_of(std::span<const DuplicateDeletionTarget> targets) {
  std::vector<std::string> requested;
  requested.reserve(targets.size());
  for (const auto& target : targets) requested.push_back(target.entry.native_path);
  return requested;
}

std::string duplicate_record_id(const ops::OperationFacts& facts) {
  return fmt::format("duplicate-file-cleanup-{}-{}", facts.operation_id, facts.started_at_ms);
}

// Re-checks one chosen copy by what it was chosen for, then deletes it.
std::expected<DuplicateDeletedItem, std::string> delete_duplicate_target(const DuplicateDeletionTarget& target,
                                                                         const DuplicateDeletionPlan& plan,
                                                                         const pd::Deleter& deleter,
                                                                         const std::atomic<bool>& cancelled) {
  if (target.group.kind == DuplicateGroupKind::directory) {
    return delete_duplicate_folder(target, plan.protected_roots, deleter, cancelled);
  }
  if (!duplicate_file_unchanged(target.entry)) return std::unexpected(std::string("the file changed after scanning"));
  pd::PermanentDeleteCandidate file{
      target.entry.native_path, target.entry.bytes,
      target.entry.modified_at_ms ? std::optional<std::int64_t>(static_cast<std::int64_t>(*target.entry.modified_at_ms))
                                  : std::nullopt};
  auto removed = pd::delete_selected_file_permanently(file, deleter);
  if (!removed) return std::unexpected(removed.error().message);
  return DuplicateDeletedItem{removed->canonical_path.native(), removed->logical_bytes, removed->allocated_bytes, 1,
                              false};
}

}  // namespace

DuplicateScanTotals duplicate_answer_totals(const DuplicateScanResult& result) {
  DuplicateScanTotals totals = result;
  totals.returned_group_count = std::min<std::uint64_t>(result.groups.size(), kScanAnswerGroupLimit);
  totals.truncated = totals.returned_group_count < totals.total_group_count;
  return totals;
}

void keep_duplicate_result_session(DuplicateSessions& sessions, DuplicateScanResult result) {
  const std::uint64_t scan_id = result.scan_id;
  std::deque<DuplicateScanResult> replaced;
  // An unusable store keeps nothing: the page's later requests answer so.
  if (auto kept = sessions.keep_under_own_id(std::move(result), {}, &replaced); !kept) {
    log::warn(kDuplicateSessionLogTarget, "duplicate_session_unavailable", {{"scan_id", scan_id}});
  }
  if (replaced.empty()) return;
  // The scan returned its heap pages before this result was kept; the replaced
  // result's listing and groups are freed only now, so their pages go back now
  // too, or a large earlier result stays resident for the rest of the process.
  // The scan runs on a pooled worker, never on the window's thread.
  replaced.clear();
  platform::host::release_free_heap_memory();
}

DuplicateFileScanResult create_duplicate_result_session(DuplicateSessions& sessions, DuplicateScanResult result) {
  // Only the first groups are written out: the session keeps the whole list.
  DuplicateFileScanResult answer;
  static_cast<DuplicateScanTotals&>(answer) = duplicate_answer_totals(result);
  answer.groups.reserve(answer.returned_group_count);
  for (std::size_t g = 0; g < answer.returned_group_count; ++g) answer.groups.push_back(result.group(g));
  keep_duplicate_result_session(sessions, std::move(result));
  return answer;
}

void clear_duplicate_result_session(DuplicateSessions& sessions) {
  (void)sessions.drop_if([](const DuplicateScanResult&) { return true; });
}

std::expected<void, CoreError> read_duplicate_file_group_page(DuplicateSessions& sessions, std::uint64_t scan_id,
                                                              std::uint64_t offset, std::uint64_t limit,
                                                              const DuplicateGroupPageReader& read) {
  if (limit == 0) return std::unexpected(duplicate_failure(kPageSizeZeroText));
  auto page = sessions.with(scan_id, [&](const DuplicateScanResult& session) -> std::expected<void, CoreError> {
    const auto& groups = session.groups;
    if (offset > groups.size()) return std::unexpected(duplicate_failure(kPageOffsetText));
    read(session, std::min<std::uint64_t>(groups.size(), offset + std::min(limit, kPageGroupLimit)));
    return {};
  });
  if (!page) return std::unexpected(kDuplicateRefusals.error(duplicate_session_refusal(page.error())));
  return *page;
}

std::expected<DuplicateFileGroupPage, CoreError> get_duplicate_file_group_page(DuplicateSessions& sessions,
                                                                               std::uint64_t scan_id,
                                                                               std::uint64_t offset,
                                                                               std::uint64_t limit) {
  DuplicateFileGroupPage answer;
  auto read = read_duplicate_file_group_page(sessions, scan_id, offset, limit,
                                             [&](const DuplicateScanResult& session, std::uint64_t end) {
                                               answer.scan_id = scan_id;
                                               answer.offset = offset;
                                               answer.total_count = session.groups.size();
                                               answer.groups.reserve(end - offset);
                                               for (std::uint64_t g = offset; g < end; ++g)
                                                 answer.groups.push_back(session.group(g));
                                               if (end < session.groups.size()) answer.next_offset = end;
                                             });
  if (!read) return std::unexpected(std::move(read.error()));
  return answer;
}

std::expected<std::string, CoreError> resolve_open_duplicate_file_entry(
    DuplicateSessions& sessions, std::uint64_t scan_id, const shared::paths::EntrySelection& selection) {
  auto path = sessions.with(scan_id, [&](const DuplicateScanResult& session) -> std::expected<std::string, CoreError> {
    const DuplicateListedEntries listed(session);
    auto place = listed.select(selection);
    if (!place) {
      if (place.error() == DuplicateRefusal::unknown_candidate) {
        return std::unexpected(shared::error::make_core_error(shared::error::CoreErrorCode::InvalidInput,
                                                              std::string(kUnknownOpenItemText)));
      }
      return std::unexpected(duplicate_selection_refused(place.error()));
    }
    return listed.path_of(*place);
  });
  if (!path) return std::unexpected(kDuplicateRefusals.error(duplicate_session_refusal(path.error())));
  return std::move(*path);
}

std::expected<history::PermanentDeleteResult, CoreError> delete_duplicate_files(
    DuplicateSessions& sessions, std::uint64_t scan_id, std::vector<pd::PermanentDeleteCandidate> candidates,
    const DuplicateDeleteContext& context, const ops::AreaServices& area,
    const std::optional<std::vector<std::string>>& entry_keys) {
  auto plan = validate_duplicate_deletion_selection(sessions, scan_id, candidates, entry_keys);
  if (!plan) {
    log::warn(kDuplicateSessionLogTarget, "duplicate_delete_validation_failed",
              {{"scan_id", scan_id},
               {"candidate_count", candidates.size()},
               {"reason", kDuplicateRefusals.log_name(plan.error())},
               {"error", log::bounded_error_text(kDuplicateRefusals.text(plan.error()))}});
    return std::unexpected(duplicate_selection_refused(plan.error()));
  }

  ops::OperationSteps<DuplicateDeletionTarget, DuplicateDeletedItem> steps;
  steps.kind = shared::operations::OperationKind::permanent_delete;
  steps.log_target = kDuplicateSessionLogTarget;
  // The copies a group keeps are checked before anything is deleted: every
  // target of a group whose kept copies are all gone or changed fails.
  steps.preflight = [&](const ops::OperationFacts&, std::span<const DuplicateDeletionTarget> targets,
                        const std::stop_token& stop) -> std::expected<ops::PreflightVerdicts, CoreError> {
    std::atomic<bool> cancelled{false};
    std::stop_callback on_cancel(stop, [&cancelled] { cancelled.store(true); });
    std::set<std::size_t> groups_refused;
    for (const auto& [g, kept] : plan->kept) {
      const DuplicateGroupFacts& group = plan->groups[g];
      if (std::none_of(kept.begin(), kept.end(),
                       [&](const auto& e) { return duplicate_kept_copy_holds(e, group, cancelled); })) {
        groups_refused.insert(g);
      }
    }
    ops::PreflightVerdicts verdicts(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (groups_refused.contains(targets[i].group_index)) {
        verdicts[i] = ops::ItemFailure{std::string(kKeptCopiesChangedText), std::nullopt, false};
      }
    }
    return verdicts;
  };
  steps.apply = [&](const ops::ApplyCall<DuplicateDeletionTarget>& call)
      -> std::expected<DuplicateDeletedItem, ops::ItemFailure> {
    std::atomic<bool> cancelled{false};
    std::stop_callback on_cancel(call.stop, [&cancelled] { cancelled.store(true); });
    auto deleted = delete_duplicate_target(call.item(), *plan, area.deleter(), cancelled);
    if (!deleted) return std::unexpected(ops::ItemFailure{std::move(deleted.error()), std::nullopt, false});
    if (context.cache != nullptr) {
      context.cache->remove_deleted_paths(deleted->path, deleted->logical, deleted->allocated, deleted->items,
                                          deleted->folder);
    }
    if (context.hash_cache != nullptr) context.hash_cache->invalidate_paths({deleted->path});
    return std::move(*deleted);
  };
  // The session drops what is gone; a session replaced meanwhile is left alone.
  steps.settle = [&](const ops::OperationFacts&, std::span<const DuplicateDeletionTarget> targets,
                     const DuplicateOutcome& outcome) -> std::expected<void, CoreError> {
    const auto removed = result_of(targets, outcome).removed_paths;
    if (removed.empty()) return {};
    auto corrected = sessions.with(scan_id, [&](DuplicateScanResult& session) {
      remove_deleted_from_session(session, removed);
      return true;
    });
    if (!corrected) {
      return std::unexpected(kDuplicateRefusals.error(duplicate_session_refusal(corrected.error())));
    }
    return {};
  };
  steps.history = [&](const ops::OperationFacts& facts, std::span<const DuplicateDeletionTarget> targets,
                      const DuplicateOutcome& outcome) {
    return history::build_file_cleanup_operation_record(
        duplicate_record_id(facts), history::FileCleanupKind::duplicate_files, facts.started_at_ms,
        facts.finished_at_ms, requested_paths_of(targets),
        selected_bytes_of(targets, &DuplicateFileEntry::allocated_bytes), result_of(targets, outcome));
  };
  steps.history_failed_event = "duplicate_file_history_save_failed";
  // A crash mid-batch still leaves the record of the copies gone by then.
  steps.noted_files = [&](const ops::OperationFacts& facts, std::span<const DuplicateDeletionTarget> targets) {
    return ops::NotedFiles{duplicate_record_id(facts), history::FileCleanupKind::duplicate_files,
                           selected_bytes_of(targets, &DuplicateFileEntry::allocated_bytes),
                           requested_paths_of(targets)};
  };
  steps.removed_file = [](const DuplicateDeletionTarget& target,
                          const DuplicateDeletedItem& deleted) -> std::optional<ops::RemovedFile> {
    return ops::RemovedFile{target.entry.native_path, deleted.allocated};
  };
  steps.batch_line = [&](const ops::OperationFacts& facts, std::span<const DuplicateDeletionTarget> targets,
                         const DuplicateOutcome& outcome) -> std::optional<ops::BatchLine> {
    std::vector<std::string> sample;
    for (std::size_t i = 0; i < std::min<std::size_t>(3, targets.size()); ++i) {
      sample.push_back(filesystem::bounded_display_path(targets[i].entry.native_path));
    }
    const auto result = result_of(targets, outcome);
    return ops::BatchLine{base::log::Level::Info,
                          "duplicate_permanent_delete_finished",
                          {{"operation_id", facts.operation_id},
                           {"scan_id", scan_id},
                           {"requested_count", targets.size()},
                           {"path_sample", log::bounded_error_text(log::debug_quoted_list(sample))},
                           {"selected_logical_bytes", selected_bytes_of(targets, &DuplicateFileEntry::bytes)},
                           {"removed_count", result.removed_paths.size()},
                           {"failed_count", result.failed.size()},
                           {"released_allocated_bytes", result.released_bytes},
                           {"elapsed_ms", facts.elapsed_ms}}};
  };

  const std::span<const DuplicateDeletionTarget> targets(plan->targets);
  auto outcome = ops::run_operation(steps, targets, area);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  auto result = result_of(targets, *outcome);
  result.history_saved = !outcome->record || outcome->history_saved;
  // Each copy that stayed, with why (the first few: the answer and the history carry them all).
  constexpr std::size_t kFailureLines = 8;
  for (std::size_t i = 0; i < std::min(kFailureLines, result.failed.size()); ++i) {
    log::warn(kDuplicateSessionLogTarget, "duplicate_permanent_delete_item_failed",
              {{"scan_id", scan_id},
               {"path", filesystem::bounded_display_path(result.failed[i].path)},
               {"error", log::bounded_error_text(result.failed[i].message)}});
  }
  return result;
}

}  // namespace quillmere::core::storage::duplicates
