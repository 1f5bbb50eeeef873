#include "core/storage/duplicates/duplicate_hash_cache.h"

#include <algorithm>
#include <functional>

namespace quillmere::core::storage::duplicates {
namespace {

using CacheEntry = DuplicateHashSnapshot::Entry;

bool duplicate_cache_entry_before(const CacheEntry& a, const CacheEntry& b) { return a.path_hash < b.path_hash; }

}  // namespace

std::uint64_t duplicate_cache_path_hash(std::string_view path) { return std::hash<std::string_view>{}(path); }

DuplicateHashSnapshot::DuplicateHashSnapshot(
    std::initializer_list<std::pair<std::string_view, CachedDigests>> entries) {
  Entries built;
  for (const auto& [path, digests] : entries) built.push_back({duplicate_cache_path_hash(path), digests});
  std::stable_sort(built.begin(), built.end(), duplicate_cache_entry_before);
  entries_ = std::make_shared<const Entries>(std::move(built));
}

const CachedDigests* find_valid_cache_entry(const DuplicateHashSnapshot& snapshot,
                                            const DuplicateCandidate& candidate) {
  if (snapshot.empty()) return nullptr;
  const auto& entries = *snapshot.entries();
  const CacheEntry probe{duplicate_cache_path_hash(candidate.path), {}};
  const auto [begin, end] = std::equal_range(entries.begin(), entries.end(), probe, duplicate_cache_entry_before);
  for (auto it = begin; it != end; ++it) {
    const CachedDigests& e = it->digests;
    if (e.size == candidate.size && e.modified_ns == candidate.modified_ns && e.changed_ns == candidate.changed_ns &&
        e.device == candidate.device && e.inode == candidate.inode) {
      return &e;
    }
  }
  return nullptr;
}

DuplicateHashCache::DuplicateHashCache() = default;
DuplicateHashCache::~DuplicateHashCache() = default;

std::expected<DuplicateHashSnapshot, std::string> DuplicateHashCache::load(std::string_view sample_plan) {
  std::lock_guard lock(mutex_);
  if (!entries_ || plan_ != sample_plan) return DuplicateHashSnapshot{};
  return DuplicateHashSnapshot(entries_);
}

std::expected<std::uint64_t, std::string> DuplicateHashCache::publish(
    std::string_view sample_plan, const std::vector<DuplicateCandidate>& candidates,
    const std::vector<std::size_t>& positions, const std::vector<std::optional<Blake3Digest>>& samples,
    const std::vector<std::optional<Blake3Digest>>& fulls) {
  DuplicateHashSnapshot::Entries fresh;
  fresh.reserve(positions.size());
  for (const std::size_t i : positions) {
    if (i >= candidates.size() || i >= samples.size() || !samples[i]) continue;
    const DuplicateCandidate& c = candidates[i];
    fresh.push_back({duplicate_cache_path_hash(c.path),
                     {c.size, c.modified_ns, c.changed_ns, c.device, c.inode, samples[i],
                      i < fulls.size() ? fulls[i] : std::nullopt}});
  }
  const std::uint64_t written = fresh.size();
  if (written == 0) return 0;
  std::stable_sort(fresh.begin(), fresh.end(), duplicate_cache_entry_before);
  std::shared_ptr<const DuplicateHashSnapshot::Entries> previous;
  {
    std::lock_guard lock(mutex_);
    if (plan_ == sample_plan) previous = entries_;
  }
  // Entries of other paths stay; an entry of a path written now is replaced.
  auto merged = std::make_shared<DuplicateHashSnapshot::Entries>();
  if (previous && !previous->empty()) {
    merged->reserve(previous->size() + fresh.size());
    auto old = previous->begin();
    for (const auto& entry : fresh) {
      for (; old != previous->end() && old->path_hash < entry.path_hash; ++old) merged->push_back(*old);
      while (old != previous->end() && old->path_hash == entry.path_hash) ++old;
      merged->push_back(entry);
    }
    merged->insert(merged->end(), old, previous->end());
  } else {
    *merged = std::move(fresh);
  }
  previous.reset();
  std::lock_guard lock(mutex_);
  plan_ = std::string(sample_plan);
  entries_ = std::move(merged);
  return written;
}

void DuplicateHashCache::invalidate_paths(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  clear();
}

void DuplicateHashCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.reset();
  plan_.clear();
}

DuplicateHashCache& process_duplicate_hash_cache() {
  static DuplicateHashCache cache;
  return cache;
}

}  // namespace quillmere::core::storage::duplicates
