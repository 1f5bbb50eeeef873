#include "core/storage/index/analysis_cache.h"

#include <algorithm>
#include <limits>

#include "base/numeric/saturating.h"
#include "core/filesystem/display_path.h"
#include "core/filesystem/path_relations.h"
#include "core/filesystem/scan_log.h"
#include "core/storage/index/result_assembly.h"
#include "platform/error/bounded_text.h"

namespace quillmere::core::storage::index {
namespace {

namespace fsys = quillmere::core::filesystem;

constexpr std::string_view kTarget = "quillmere_core::storage::index::cache";

shared::error::CoreError cache_failure(std::string_view text) {
  return shared::error::make_core_error(shared::error::CoreErrorCode::OperationFailed, std::string(text));
}

void log_info(const std::string& line) { fsys::scan_log(fsys::ScanLogLevel::info, kTarget, line); }

// "At or below" compares whole components.
bool at_or_below(std::string_view key, std::string_view path) { return fsys::path_is_within(key, path); }
bool strictly_above(std::string_view key, std::string_view path) {
  return at_or_below(path, key) && !fsys::paths_equal(key, path);
}

// An absolute host path already in its comparison form: single separators, no
// "." part and no trailing separator (but for "/" itself). The scan writes its
// keys so; for two such paths the relations above are byte tests.
bool plain_host_path(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    const std::string_view next = p.substr(i + 1);
    if (next.empty() || next.front() == '/' || next == "." || next.starts_with("./")) return false;
  }
  return true;
}

// The relations of every cached key to one path, tested over a whole table:
// a plain key against a plain path is compared byte for byte instead of
// through a normalised copy of each.
class PathRelation {
 public:
  explicit PathRelation(std::string_view path) : path_(path), plain_(plain_host_path(path)) {}

  [[nodiscard]] bool key_at_or_below(std::string_view key) const {
    if (!plain_ || !plain_host_path(key)) return at_or_below(key, path_);
    return key.starts_with(path_) && (key.size() == path_.size() || path_.size() == 1 || key[path_.size()] == '/');
  }
  [[nodiscard]] bool key_at_or_above(std::string_view key) const {
    if (!plain_ || !plain_host_path(key)) return at_or_below(path_, key);
    return path_.starts_with(key) && (path_.size() == key.size() || key.size() == 1 || path_[key.size()] == '/');
  }
  [[nodiscard]] bool key_strictly_above(std::string_view key) const {
    if (!plain_ || !plain_host_path(key)) return strictly_above(key, path_);
    return path_.size() > key.size() && key_at_or_above(key);
  }

 private:
  std::string_view path_;
  bool plain_;
};

std::size_t component_count(std::string_view path) {
  std::size_t count = (!path.empty() && (path.front() == '/' || path.front() == '\\')) ? 1 : 0;
  bool in_name = false;
  for (char c : path) {
    const bool separator = c == '/' || c == '\\';
    if (!separator && !in_name) ++count;
    in_name = !separator;
  }
  return count;
}

using base::numeric::saturating_add;
using base::numeric::saturating_sub;

}  // namespace

AnalysisIndexCache::AnalysisIndexCache(std::shared_ptr<fsys::ChangeJournalApi> journal)
    : journal_(std::move(journal)) {}

AnalysisIndexCache::RootEntry* AnalysisIndexCache::find_root(std::string_view path) {
  for (auto& r : roots_) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

void AnalysisIndexCache::remove_subtree(std::string_view path) {
  const PathRelation relation(path);
  directories_.erase_if([&](std::string_view key, const auto&) { return relation.key_at_or_below(key); });
  large_files_.erase_if([&](std::string_view key, const auto&) { return relation.key_at_or_below(key); });
  std::erase_if(roots_, [&](const RootEntry& r) { return at_or_below(r.path, path); });
  std::erase_if(recency_, [&](const std::string& r) { return at_or_below(r, path); });
}

std::expected<bool, shared::error::CoreError> AnalysisIndexCache::lookup(const std::string& requested_root,
                                                                         const ExclusionFingerprint& fingerprint,
                                                                         const fsys::CancellationCheck& cancelled) {
  if (cancelled && cancelled()) return std::unexpected(shared::error::operation_cancelled_core_error());
  RootEntry chosen;
  {
    base::sync::PoisonableMutex::Lock lock(mutex_);
    if (!lock.usable()) return std::unexpected(cache_failure(kAnalysisCacheUnavailable));
    if (!directories_.contains(requested_root)) return true;
    const RootEntry* best = nullptr;
    for (const auto& r : roots_) {
      if (!at_or_below(requested_root, r.path)) continue;
      if (!best || component_count(r.path) > component_count(best->path)) best = &r;
    }
    if (!best) return true;
    chosen = *best;
  }
  if (chosen.complete && chosen.fingerprint != fingerprint) {
    log_info("analysis_cache_invalidated root=" + fsys::bounded_display_path(chosen.path) +
             " reason=scan_configuration_changed");
    if (auto r = invalidate_root(chosen.path); !r) return std::unexpected(std::move(r.error()));
    return true;
  }
  if (!chosen.complete) {
    if (auto r = invalidate_root(chosen.path); !r) return std::unexpected(std::move(r.error()));
    return true;
  }
  if (chosen.path != requested_root) {
    // A folder inside a cached root is answered without a journal check.
    if (auto r = touch_root(chosen.path); !r) return std::unexpected(std::move(r.error()));
    return false;
  }
  const auto changed = validate_changes(chosen, cancelled);
  if (!changed) return std::unexpected(changed.error());
  if (*changed) {
    if (cancelled && cancelled()) return std::unexpected(shared::error::operation_cancelled_core_error());
    if (auto r = invalidate_root(chosen.path); !r) return std::unexpected(std::move(r.error()));
    return true;
  }
  if (auto r = touch_root(chosen.path); !r) return std::unexpected(std::move(r.error()));
  return false;
}

std::expected<bool, shared::error::CoreError> AnalysisIndexCache::validate_changes(
    const RootEntry& root, const fsys::CancellationCheck& cancelled) {
  if (cancelled && cancelled()) return std::unexpected(shared::error::operation_cancelled_core_error());
  const auto* journal = std::get_if<fsys::ChangeTokenJournal>(&root.change_token);
  if (journal == nullptr) return true;
  const auto status = fsys::validate_filesystem_changes_since_token(*journal_, root.path, *journal, cancelled);
  if (cancelled && cancelled()) return std::unexpected(shared::error::operation_cancelled_core_error());
  if (!status) {
    fsys::scan_log(fsys::ScanLogLevel::warn, kTarget,
                   "analysis_cache_change_validation_failed diagnostic=" +
                       platform::error::bounded_message_text(status.error().diagnostic));
    return true;
  }
  return *status != fsys::ChangeValidationStatus::clean;
}

std::expected<void, shared::error::CoreError> AnalysisIndexCache::invalidate_root(const std::string& root) {
  base::sync::PoisonableMutex::Lock lock(mutex_);
  if (!lock.usable()) return std::unexpected(cache_failure(kAnalysisCacheUnavailable));
  remove_subtree(root);
  return {};
}

std::expected<void, shared::error::CoreError> AnalysisIndexCache::touch_root(const std::string& root) {
  base::sync::PoisonableMutex::Lock lock(mutex_);
  if (!lock.usable()) return std::unexpected(cache_failure(kAnalysisCacheUnavailable));
  if (find_root(root) != nullptr) {
    std::erase(recency_, root);
    recency_.push_back(root);
  }
  return {};
}

std::expected<std::optional<analysis::StorageAnalysisResult>, shared::error::CoreError>
AnalysisIndexCache::take_cached_analysis(const std::string& requested_root) {
  std::optional<fsys::DirectoryRecord> record;
  std::vector<std::string> exclusions;
  {
    base::sync::PoisonableMutex::Lock lock(mutex_);
    if (!lock.usable()) return std::unexpected(cache_failure(kAnalysisCacheUnavailable));
    if (const auto* r = directories_.find(requested_root)) record = *r;
    const RootEntry* best = nullptr;
    for (const auto& r : roots_) {
      if (!fsys::path_is_within(requested_root, r.path)) continue;
      if (!best || component_count(r.path) > component_count(best->path)) best = &r;
    }
    if (best) exclusions = best->exclusion_roots;
  }
  if (!record) return std::optional<analysis::StorageAnalysisResult>{};
  // The listing reads the disk: never under the lock.
  const auto children = read_analysis_root_children(requested_root, exclusions);
  if (!children) return std::unexpected(children.error());
  analysis::StorageAnalysisResult result;
  {
    base::sync::PoisonableMutex::Lock lock(mutex_);
    if (!lock.usable()) return std::unexpected(cache_failure(kAnalysisCacheUnavailable));
    result.entries = build_analysis_entries(*children, directories_, large_files_);
  }
  result.child_count = children->size();
  result.root = fsys::display_path_text(requested_root);
  result.native_root = requested_root;
  result.scan_id = 0;
  result.scanned_at_ms = record->scanned_at_ms;
  result.total_bytes = record->allocated_bytes;
  result.skipped_count = record->skipped_count;
  result.file_count = record->file_count;
  return std::optional(std::move(result));
}

std::expected<std::uint64_t, shared::error::CoreError> AnalysisIndexCache::read_revision() {
  base::sync::PoisonableMutex::Lock lock(mutex_);
  if (!lock.usable()) return std::unexpected(cache_failure(kAnalysisCacheUnavailable));
  return revision_;
}

std::expected<bool, shared::error::CoreError> AnalysisIndexCache::publish(
    const std::string& root, const fsys::DirectoryRecord& root_record,
    fsys::PathTable<fsys::DirectoryRecord> directories, fsys::PathTable<fsys::LargeFileRecord> large_files,
    AnalysisCacheSnapshot snapshot) {
  // A replaced analysis's tables, freed once the lock is released.
  fsys::PathTable<fsys::DirectoryRecord> replaced_directories;
  fsys::PathTable<fsys::LargeFileRecord> replaced_large_files;
  base::sync::PoisonableMutex::Lock lock(mutex_);
  if (!lock.usable()) return std::unexpected(cache_failure(kAnalysisCacheUnavailable));
  const std::uint64_t g = snapshot.generation;
  if (revision_ != snapshot.expected_revision) {
    log_info("analysis_cache_publish_skipped generation=" + std::to_string(g) +
             " reason=concurrent_mutation expected_revision=" + std::to_string(snapshot.expected_revision) +
             " actual_revision=" + std::to_string(revision_));
    return false;
  }
  const auto overlaps = [&](const RootEntry& r) { return at_or_below(r.path, root) || at_or_below(root, r.path); };
  if (std::any_of(roots_.begin(), roots_.end(), [&](const RootEntry& r) { return overlaps(r) && r.generation > g; })) {
    log_info("analysis_cache_publish_skipped generation=" + std::to_string(g) + " reason=newer_snapshot");
    return false;
  }
  const bool replaces_all = !roots_.empty() && std::all_of(roots_.begin(), roots_.end(), [&](const RootEntry& r) {
    return at_or_below(r.path, root);
  });
  if (replaces_all) {
    // Every cached key lies under a cached root, so all of them are at or below
    // this root and none is above it: the tables are swapped out whole instead
    // of testing, unhooking and freeing a refreshed tree's folders one by one.
    replaced_directories = std::move(directories_);
    replaced_large_files = std::move(large_files_);
    directories_ = {};
    large_files_ = {};
    roots_.clear();
    recency_.clear();
  } else if (snapshot.refresh || std::any_of(roots_.begin(), roots_.end(), overlaps)) {
    const PathRelation relation(root);
    if (const auto* old_record = directories_.find(root)) {
      const fsys::DirectoryRecord old = *old_record;
      const bool fingerprint_changed =
          !old.content_fingerprint || old.content_fingerprint != root_record.content_fingerprint;
      directories_.for_each([&](std::string_view key, fsys::DirectoryRecord& r) {
        if (!relation.key_strictly_above(key)) return;
        r.allocated_bytes =
            saturating_add(saturating_sub(r.allocated_bytes, old.allocated_bytes), root_record.allocated_bytes);
        r.logical_bytes = saturating_add(saturating_sub(r.logical_bytes, old.logical_bytes), root_record.logical_bytes);
        r.file_count = saturating_add(saturating_sub(r.file_count, old.file_count), root_record.file_count);
        r.skipped_count = saturating_add(saturating_sub(r.skipped_count, old.skipped_count), root_record.skipped_count);
        r.scanned_at_ms = root_record.scanned_at_ms;
        // An ancestor's fingerprint covers the replaced subtree: it no longer
        // holds once that subtree's content is different.
        if (fingerprint_changed) r.content_fingerprint.reset();
      });
    }
    remove_subtree(root);
  }
  while (roots_.size() >= kAnalysisCacheRootLimit) {
    if (recency_.empty()) return std::unexpected(cache_failure(kAnalysisCacheRecencyInconsistent));
    const std::string oldest = recency_.front();
    const std::size_t before = roots_.size();
    remove_subtree(oldest);
    log_info("analysis_cache_root_evicted roots_before=" + std::to_string(before) + " roots_after=" +
             std::to_string(roots_.size()) + " root_limit=" + std::to_string(kAnalysisCacheRootLimit));
  }
  // Into an empty cache (the first analysis of a run) the scan's tables move whole: a million-entry
  // tree's folders are not hashed and their paths not copied a second time.
  if (directories_.empty()) {
    directories_.absorb(std::move(directories));
  } else {
    directories.for_each(
        [&](std::string_view key, fsys::DirectoryRecord& r) { directories_.insert_or_assign(key, std::move(r)); });
  }
  if (large_files_.empty()) {
    large_files_.absorb(std::move(large_files));
  } else {
    large_files.for_each(
        [&](std::string_view key, fsys::LargeFileRecord& r) { large_files_.insert_or_assign(key, std::move(r)); });
  }
  RootEntry entry{root,
                  snapshot.complete,
                  snapshot.configuration_fingerprint,
                  std::move(snapshot.exclusion_roots),
                  g,
                  std::move(snapshot.change_token)};
  if (auto* existing = find_root(root)) {
    *existing = std::move(entry);
  } else {
    roots_.push_back(std::move(entry));
  }
  std::erase(recency_, root);
  recency_.push_back(root);
  return true;
}

void AnalysisIndexCache::remove_deleted_paths(std::string_view path, std::uint64_t logical_bytes,
                                              std::uint64_t allocated_bytes, std::uint64_t file_count,
                                              bool is_directory) {
  base::sync::PoisonableMutex::Lock lock(mutex_);
  if (!lock.usable()) {
    fsys::scan_log(fsys::ScanLogLevel::warn, kTarget, "analysis_cache_update_failed reason=poisoned_lock");
    return;
  }
  revision_ = saturating_add(revision_, 1);
  if (is_directory) {
    if (const auto* r = directories_.find(path)) {
      logical_bytes = r->logical_bytes;
      allocated_bytes = r->allocated_bytes;
    }
    remove_subtree(path);
  } else if (const auto* r = large_files_.find(path)) {
    logical_bytes = r->logical_bytes;
    allocated_bytes = r->allocated_bytes;
    large_files_.erase(path);
  }
  const PathRelation relation(path);
  directories_.for_each([&](std::string_view key, fsys::DirectoryRecord& r) {
    if (!relation.key_at_or_above(key)) return;
    r.allocated_bytes = saturating_sub(r.allocated_bytes, allocated_bytes);
    r.logical_bytes = saturating_sub(r.logical_bytes, logical_bytes);
    r.file_count = saturating_sub(r.file_count, file_count);
    r.content_fingerprint.reset();
  });
}

std::expected<void, shared::error::CoreError> AnalysisIndexCache::clear() {
  fsys::PathTable<fsys::DirectoryRecord> old_directories;
  fsys::PathTable<fsys::LargeFileRecord> old_large_files;
  {
    base::sync::PoisonableMutex::Lock lock(mutex_);
    if (!lock.usable()) return std::unexpected(cache_failure(kAnalysisCacheUnavailable));
    old_directories = std::move(directories_);
    old_large_files = std::move(large_files_);
    directories_ = {};
    large_files_ = {};
    roots_.clear();
    recency_.clear();
    revision_ = saturating_add(revision_, 1);
  }
  return {};  // the old tables are released here, after unlocking
}

std::vector<std::string> AnalysisIndexCache::cached_roots() {
  base::sync::PoisonableMutex::Lock lock(mutex_);
  return {recency_.begin(), recency_.end()};
}

std::optional<fsys::DirectoryRecord> AnalysisIndexCache::directory_record(std::string_view path) {
  base::sync::PoisonableMutex::Lock lock(mutex_);
  if (const auto* r = directories_.find(path)) return *r;
  return std::nullopt;
}

bool AnalysisIndexCache::has_large_file(std::string_view path) {
  base::sync::PoisonableMutex::Lock lock(mutex_);
  return large_files_.contains(path);
}

std::expected<bool, shared::error::CoreError> publish_traversal_index(
    AnalysisIndexCache& cache, const std::string& root, const fsys::DirectoryRecord& root_record,
    fsys::InMemoryIndex index, const ExclusionFingerprint& fingerprint, const std::vector<std::string>& exclusion_roots,
    std::uint64_t generation, std::uint64_t expected_revision, bool refresh, bool complete) {
  AnalysisCacheSnapshot snapshot{
      std::move(index.change_token), exclusion_roots, generation, expected_revision, fingerprint, refresh, complete};
  return cache.publish(root, root_record, std::move(index.directories), std::move(index.large_files),
                       std::move(snapshot));
}

}  // namespace quillmere::core::storage::index
