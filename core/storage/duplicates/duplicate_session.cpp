#include "core/storage/duplicates/duplicate_session.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <unordered_map>

#include <fmt/format.h>

#include "base/numeric/saturating.h"
#include "core/filesystem/display_path.h"
#include "core/filesystem/permanent_delete/deletion_batches.h"
#include "core/filesystem/permanent_delete/permanent_delete.h"
#include "core/history/history_store.h"
#include "core/history/record_builders.h"
#include "core/operations/refusals.h"
#include "core/shared/log/logger.h"
#include "core/shared/operations/operation_coordinator.h"
#include "core/shared/progress/unix_time.h"
#include "core/shared/protected_paths/host_context.h"
#include "core/shared/protected_paths/protected_paths.h"
#include "core/storage/duplicates/directory_aggregation.h"
#include "core/storage/duplicates/duplicate_scan.h"
#include "core/storage/index/analysis_cache.h"
#include "platform/host/file_system.h"
#include "platform/host/paths.h"

namespace quillmere::core::storage::duplicates {
namespace {

namespace host = platform::host;
namespace log = shared::log;
namespace pd = filesystem::permanent_delete;
using base::numeric::saturating_add;
using shared::error::CoreError;

constexpr std::string_view kDuplicateSessionLogTarget = "quillmere_core::storage::duplicates::service";

struct DuplicateSessionStore {
  std::mutex mutex;
  std::optional<DuplicateScanResult> session;
};

DuplicateSessionStore& duplicate_session_store() {
  static DuplicateSessionStore store;
  return store;
}

bool duplicate_session_within(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

std::uint64_t duplicate_session_now_ms() { return shared::progress::current_unix_time_millis(); }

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
};

constexpr operations::RefusalTable<DuplicateRefusal, 10> kDuplicateRefusals{{{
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
}}};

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

// The session's entries by key and by shown text, built once per request so
// that a selection of thousands stays linear. Two names that differ only in
// bytes that are not UTF-8 show alike: such a text alone names no single
// entry, and only the entry's key, written from its own bytes, can.
class DuplicateListedEntries {
 public:
  explicit DuplicateListedEntries(const DuplicateScanResult& result) : result_(result) {
    const auto& groups = result.groups;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (std::size_t e = 0; e < groups[g].entries.size(); ++e) {
        const std::string native = result.entry_path(groups[g], groups[g].entries[e]);
        note(by_key_, shared::paths::encode_entry_key(native), {g, e});
        note(by_display_, filesystem::display_path_text(native), {g, e});
      }
    }
  }

  [[nodiscard]] std::expected<DuplicateEntryPlace, DuplicateRefusal> select(
      const shared::paths::EntrySelection& selection) const {
    const auto& index = selection.key ? by_key_ : by_display_;
    const auto it = index.find(selection.key ? *selection.key : selection.display_path);
    if (it == index.end()) return std::unexpected(DuplicateRefusal::unknown_candidate);
    if (!it->second) return std::unexpected(DuplicateRefusal::ambiguous_candidate);
    // A key sent with a text must be that entry's key, not another's.
    if (selection.key && !selection.display_path.empty() &&
        filesystem::display_path_text(path_of(*it->second)) != selection.display_path) {
      return std::unexpected(DuplicateRefusal::unknown_candidate);
    }
    return *it->second;
  }

  [[nodiscard]] std::string path_of(DuplicateEntryPlace place) const {
    const auto& group = result_.groups[place.first];
    return result_.entry_path(group, group.entries[place.second]);
  }

 private:
  using Index = std::unordered_map<std::string, std::optional<DuplicateEntryPlace>>;
  static void note(Index& index, std::string name, DuplicateEntryPlace place) {
    const auto [it, inserted] = index.emplace(std::move(name), place);
    if (!inserted) it->second.reset();
  }

  const DuplicateScanResult& result_;
  Index by_key_;
  Index by_display_;
};

std::expected<DuplicateDeletionPlan, DuplicateRefusal> validate_duplicate_deletion_selection(
    std::uint64_t scan_id, const std::vector<pd::PermanentDeleteCandidate>& candidates,
    const std::optional<std::vector<std::string>>& entry_keys) {
  if (candidates.empty()) return std::unexpected(DuplicateRefusal::empty_selection);
  if (entry_keys && entry_keys->size() != candidates.size()) return std::unexpected(DuplicateRefusal::unpaired_keys);
  auto& store = duplicate_session_store();
  std::lock_guard lock(store.mutex);
  if (!store.session || store.session->scan_id != scan_id) return std::unexpected(DuplicateRefusal::session_expired);
  const auto& session = *store.session;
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
  plan.protected_roots = store.session->native_protected_roots;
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
      const std::optional<std::int64_t> entry_ms =
          entry.modified_at_ms ? std::optional<std::int64_t>(static_cast<std::int64_t>(*entry.modified_at_ms))
                               : std::nullopt;
      if (c.expected_bytes != entry.bytes || c.expected_modified_at_ms != entry_ms) {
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
      for (const auto& r : store.session->native_roots) {
        if (duplicate_session_within(entry.native_path, r) && r.size() >= root.size()) root = r;
      }
      if (root.empty()) return std::unexpected(DuplicateRefusal::outside_scan_roots);
      const DuplicateGroupFacts facts{group.kind, group.hash, group.bytes_per_file, group.file_count_per_entry};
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
    const DuplicateDeletionTarget& target, const std::vector<std::string>& protected_roots,
    const pd::DeletionSafetyContext& safety, const std::atomic<bool>& cancelled) {
  const std::string& path = target.entry.native_path;
  const auto* fs = safety.fs != nullptr ? safety.fs : &pd::host_deletion_file_system();
  auto inspected = pd::inspect_permanent_delete_target(path, *fs);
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
  const auto protection =
      safety.protection ? *safety.protection : shared::protected_paths::current_host_protection_context();
  if (shared::protected_paths::classify_protected_system_path(
          *canonical, *canonical_root, shared::protected_paths::ProtectionMode::directory, protection) !=
      shared::protected_paths::ProtectedPathClass::unprotected) {
    return std::unexpected(std::string("Quillmere cannot process a protected duplicate directory"));
  }
  // The folder is deleted for what it holds: its content is read again in full.
  auto verified = verify_duplicate_directory_unchanged(folder, target.group.hash, target.entry.bytes,
                                                       target.group.file_count_per_entry, cancelled);
  if (!verified) return std::unexpected(std::move(verified.error()));
  auto again = host::canonicalize_path_without_links(path);
  if (!again) return std::unexpected(again.error().diagnostic);
  if (again->native() != folder) return std::unexpected(std::string("the directory changed during safety validation"));
  auto deleted =
      pd::permanently_delete_item(std::move(*inspected), target.entry.bytes, target.group.file_count_per_entry, *fs);
  // A failed run is a failure even when part of the folder is gone: the
  // engine's text says where anything left behind now lies.
  if (!deleted) return std::unexpected(deleted.error().message);
  return DuplicateDeletedItem{path, verified->bytes, verified->allocated_bytes, target.group.file_count_per_entry,
                              true};
}

}  // namespace

DuplicateFileScanResult create_duplicate_result_session(DuplicateScanResult result) {
  // Only the first groups are written out: the session keeps the whole list.
  DuplicateFileScanResult answer;
  static_cast<DuplicateScanTotals&>(answer) = result;
  const std::size_t sent = std::min<std::size_t>(result.groups.size(), kScanAnswerGroupLimit);
  answer.groups.reserve(sent);
  for (std::size_t g = 0; g < sent; ++g) answer.groups.push_back(result.group(g));
  answer.returned_group_count = answer.groups.size();
  answer.truncated = answer.returned_group_count < answer.total_group_count;
  auto& store = duplicate_session_store();
  std::optional<DuplicateScanResult> previous;  // released outside the lock
  std::lock_guard lock(store.mutex);
  previous = std::move(store.session);
  store.session = std::move(result);
  return answer;
}

void clear_duplicate_result_session() {
  auto& store = duplicate_session_store();
  std::optional<DuplicateScanResult> previous;  // released outside the lock
  std::lock_guard lock(store.mutex);
  previous = std::move(store.session);
  store.session.reset();
}

std::expected<DuplicateFileGroupPage, std::string> get_duplicate_file_group_page(std::uint64_t scan_id,
                                                                                 std::uint64_t offset,
                                                                                 std::uint64_t limit) {
  if (limit == 0) return std::unexpected(std::string(kPageSizeZeroText));
  auto& store = duplicate_session_store();
  std::lock_guard lock(store.mutex);
  if (!store.session || store.session->scan_id != scan_id) return std::unexpected(std::string(kSessionExpiredText));
  const auto& groups = store.session->groups;
  if (offset > groups.size()) {
    return std::unexpected(std::string(kPageOffsetText));
  }
  const std::uint64_t end = std::min<std::uint64_t>(groups.size(), offset + std::min(limit, kPageGroupLimit));
  DuplicateFileGroupPage page;
  page.scan_id = scan_id;
  page.offset = offset;
  page.total_count = groups.size();
  page.groups.reserve(end - offset);
  for (std::uint64_t g = offset; g < end; ++g) page.groups.push_back(store.session->group(g));
  if (end < groups.size()) page.next_offset = end;
  return page;
}

std::expected<std::string, std::string> resolve_open_duplicate_file_entry(
    std::uint64_t scan_id, const shared::paths::EntrySelection& selection) {
  auto& store = duplicate_session_store();
  std::lock_guard lock(store.mutex);
  if (!store.session || store.session->scan_id != scan_id) return std::unexpected(std::string(kSessionExpiredText));
  const DuplicateListedEntries listed(*store.session);
  auto place = listed.select(selection);
  if (!place) {
    if (place.error() == DuplicateRefusal::unknown_candidate) return std::unexpected(std::string(kUnknownOpenItemText));
    return std::unexpected(std::string(kDuplicateRefusals.text(place.error())));
  }
  return listed.path_of(*place);
}

std::expected<history::PermanentDeleteResult, CoreError> delete_duplicate_files(
    std::uint64_t scan_id, std::vector<pd::PermanentDeleteCandidate> candidates, const DuplicateDeleteContext& context,
    const std::optional<std::vector<std::string>>& entry_keys) {
  auto plan = validate_duplicate_deletion_selection(scan_id, candidates, entry_keys);
  if (!plan) {
    log::warn(kDuplicateSessionLogTarget, "duplicate_delete_validation_failed",
              {{"scan_id", scan_id},
               {"candidate_count", candidates.size()},
               {"reason", kDuplicateRefusals.log_name(plan.error())},
               {"error", log::bounded_error_text(kDuplicateRefusals.text(plan.error()))}});
    return std::unexpected(kDuplicateRefusals.error(plan.error()));
  }
  auto& coordinator =
      context.coordinator != nullptr ? *context.coordinator : shared::operations::process_operation_coordinator();
  auto& analysis_cache = context.cache != nullptr ? *context.cache : storage::index::analysis_index_cache();
  auto& hash_cache = context.hash_cache != nullptr ? *context.hash_cache : process_duplicate_hash_cache();
  const auto now_ms = context.now_ms ? context.now_ms : std::function<std::uint64_t()>(duplicate_session_now_ms);
  auto guard = coordinator.begin_operation(shared::operations::OperationKind::permanent_delete);
  if (!guard) return std::unexpected(std::move(guard.error()));
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t started_at_ms = now_ms();

  std::atomic<bool> cancelled{false};
  std::stop_callback on_cancel(guard->cancellation_token(), [&cancelled] { cancelled.store(true); });

  // The copies a group keeps are checked before anything of it is deleted.
  std::set<std::size_t> groups_refused;
  for (const auto& [g, kept] : plan->kept) {
    const DuplicateGroupFacts& facts = plan->groups[g];
    if (std::none_of(kept.begin(), kept.end(),
                     [&](const auto& e) { return duplicate_kept_copy_holds(e, facts, cancelled); })) {
      groups_refused.insert(g);
    }
  }

  history::PermanentDeleteResult result;
  std::uint64_t selected_bytes = 0;
  std::vector<std::string> requested;
  std::vector<std::string> removed_native;
  for (const auto& target : plan->targets) {
    requested.push_back(target.entry.native_path);
    selected_bytes = saturating_add(selected_bytes, target.entry.bytes);
  }
  // Noted before the first deletion, so that a crash mid-batch still leaves its record to the next start.
  const std::string record_id = fmt::format("duplicate-file-cleanup-{}-{}", guard->operation_id(), started_at_ms);
  auto batch_note = pd::DeletionBatchNote::begin(
      {record_id, history::FileCleanupKind::duplicate_files, started_at_ms, selected_bytes, requested});
  for (const auto& target : plan->targets) {
    if (groups_refused.contains(target.group_index)) {
      result.failed.push_back({target.entry.native_path, std::string(kKeptCopiesChangedText)});
      continue;
    }
    std::expected<DuplicateDeletedItem, std::string> deleted;
    if (target.group.kind == DuplicateGroupKind::directory) {
      deleted = delete_duplicate_folder(target, plan->protected_roots, context.safety, cancelled);
    } else if (!duplicate_file_unchanged(target.entry)) {
      deleted = std::unexpected(std::string("the file changed after scanning"));
    } else {
      pd::PermanentDeleteCandidate file{
          target.entry.native_path, target.entry.bytes,
          target.entry.modified_at_ms
              ? std::optional<std::int64_t>(static_cast<std::int64_t>(*target.entry.modified_at_ms))
              : std::nullopt};
      auto removed = pd::validate_file_for_permanent_delete(file, context.safety);
      if (removed) {
        deleted = DuplicateDeletedItem{removed->canonical_path.native(), removed->logical_bytes,
                                       removed->allocated_bytes, 1, false};
      } else {
        deleted = std::unexpected(removed.error().message);
      }
    }
    if (!deleted) {
      result.failed.push_back({target.entry.native_path, std::move(deleted.error())});
      continue;
    }
    batch_note.removed(target.entry.native_path, deleted->allocated);
    result.removed_paths.push_back(target.entry.native_path);
    removed_native.push_back(target.entry.native_path);
    result.released_bytes = saturating_add(result.released_bytes, deleted->allocated);
    analysis_cache.remove_deleted_paths(deleted->path, deleted->logical, deleted->allocated, deleted->items,
                                        deleted->folder);
    hash_cache.invalidate_paths({deleted->path});
  }

  // The session drops what is gone; a session replaced meanwhile is left alone.
  bool session_current = true;
  if (!removed_native.empty()) {
    auto& store = duplicate_session_store();
    std::lock_guard lock(store.mutex);
    if (!store.session || store.session->scan_id != scan_id) {
      session_current = false;
    } else {
      auto& session = *store.session;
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
      store.session->returned_group_count = groups.size();
    }
  }

  // The history is written whenever something was attempted, so that no deletion goes unrecorded.
  history::OperationRecord record = history::build_file_cleanup_operation_record(
      record_id, history::FileCleanupKind::duplicate_files, started_at_ms, now_ms(), requested, selected_bytes, result);
  auto saved = context.save_history ? context.save_history(std::move(record))
                                    : history::append_history_record(std::move(record));
  if (!saved) {
    log::warn(kDuplicateSessionLogTarget, "duplicate_file_history_save_failed",
              {{"operation_id", record_id}, {"error", log::bounded_error_text(saved.error().diagnostic)}});
  }
  batch_note.close();
  std::vector<std::string> sample;
  for (std::size_t i = 0; i < std::min<std::size_t>(3, requested.size()); ++i) {
    sample.push_back(filesystem::bounded_display_path(requested[i]));
  }
  log::info(kDuplicateSessionLogTarget, "duplicate_permanent_delete_finished",
            {{"operation_id", guard->operation_id()},
             {"scan_id", scan_id},
             {"requested_count", requested.size()},
             {"path_sample", log::bounded_error_text(log::debug_quoted_list(sample))},
             {"selected_logical_bytes", selected_bytes},
             {"removed_count", result.removed_paths.size()},
             {"failed_count", result.failed.size()},
             {"released_allocated_bytes", result.released_bytes},
             {"elapsed_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::steady_clock::now() - started)
                                                           .count())}});
  if (!session_current) {
    auto error =
        shared::error::make_core_error(shared::error::CoreErrorCode::OperationFailed, std::string(kSessionExpiredText));
    error.mutation_state = shared::error::MutationState::MayHaveChanged;
    return std::unexpected(std::move(error));
  }
  guard->mark_completed();
  return result;
}

}  // namespace quillmere::core::storage::duplicates
