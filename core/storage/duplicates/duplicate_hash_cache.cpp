#include "core/storage/duplicates/duplicate_hash_cache.h"

#include <algorithm>
#include <functional>

namespace quillmere::core::storage::duplicates {
namespace {

// Component-wise containment; a path lies inside itself.
bool duplicate_cache_path_within(std::string_view path, std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || root == "/" || path[root.size()] == '/';
}

}  // namespace

DuplicateDigestPool::DuplicateDigestPool(std::vector<Blake3Digest> digests) {
  if (!digests.empty()) add(std::make_shared<const std::vector<Blake3Digest>>(std::move(digests)));
}

std::uint32_t DuplicateDigestPool::add(Segment segment) {
  const std::uint32_t first = size_;
  if (!segment || segment->empty()) return first;
  starts_.push_back(first);
  size_ += static_cast<std::uint32_t>(segment->size());
  segments_.push_back(std::move(segment));
  return first;
}

std::size_t DuplicateDigestPool::segment_index(std::uint32_t id) const {
  // A pool holds a few segments: most of them one.
  std::size_t s = starts_.size() - 1;
  while (s > 0 && starts_[s] > id) --s;
  return s;
}

DuplicateDigestGeneration::DuplicateDigestGeneration(std::shared_ptr<const DuplicateScanTable> table,
                                                     std::vector<std::string> roots, std::vector<std::uint32_t> files,
                                                     DuplicateDigestPool pool, std::vector<std::uint32_t> samples,
                                                     std::vector<std::pair<std::uint32_t, std::uint32_t>> fulls)
    : table_(std::move(table)),
      roots_(std::move(roots)),
      files_(std::move(files)),
      pool_(std::move(pool)),
      samples_(std::move(samples)),
      fulls_(std::move(fulls)) {
  entry_count_ = static_cast<std::uint64_t>(
      std::count_if(samples_.begin(), samples_.end(), [](std::uint32_t s) { return s != kNoDigest; }));
}

std::optional<DuplicateDigestGeneration::Entry> DuplicateDigestGeneration::entry_if_same(
    std::size_t entry, const DuplicateScanTable::FileKey& key, std::int64_t modified_ns,
    std::int64_t changed_ns) const {
  if (samples_[entry] == kNoDigest) return std::nullopt;
  const std::uint32_t position = files_[entry];
  const auto& f = table_->file(position);
  if (f.modified_ns != modified_ns || f.changed_ns != changed_ns || table_->file_key(position) != key) {
    return std::nullopt;
  }
  Entry found{samples_[entry], std::nullopt};
  if (duplicate_sample_is_full(f.size)) {
    found.full = pool_[found.sample];
  } else {
    const auto full =
        std::lower_bound(fulls_.begin(), fulls_.end(), std::pair<std::uint32_t, std::uint32_t>{
                                                           static_cast<std::uint32_t>(entry), 0});
    if (full != fulls_.end() && full->first == entry) found.full = pool_[full->second];
  }
  return found;
}

std::optional<DuplicateDigestGeneration::Entry> DuplicateDigestGeneration::find_entry(
    std::string_view path, const DuplicateCandidate& candidate) const {
  const DuplicateScanTable::FileKey key{candidate.size, candidate.device, candidate.inode};
  const auto first = std::partition_point(files_.begin(), files_.end(),
                                          [&](std::uint32_t position) { return table_->file_key(position) < key; });
  // Names of one file share the numbers: the path tells them apart.
  std::string buffer;
  for (auto it = first; it != files_.end() && table_->file_key(*it) == key; ++it) {
    buffer.clear();
    table_->append_file_path(*it, buffer);
    if (buffer != path) continue;
    if (auto found = entry_if_same(static_cast<std::size_t>(it - files_.begin()), key, candidate.modified_ns,
                                   candidate.changed_ns)) {
      return found;
    }
  }
  return std::nullopt;
}

DuplicateDigestGeneration::Cursor::Cursor(const DuplicateDigestGeneration& generation,
                                          const DuplicateScanTable& listing, std::uint32_t position)
    : generation_(&generation) {
  const DuplicateScanTable::FileKey key = listing.file_key(position);
  const auto& files = generation.files_;
  at_ = static_cast<std::size_t>(
      std::partition_point(files.begin(), files.end(),
                           [&](std::uint32_t entry) { return generation.table_->file_key(entry) < key; }) -
      files.begin());
}

std::optional<DuplicateDigestGeneration::Entry> DuplicateDigestGeneration::Cursor::find(
    const DuplicateScanTable& listing, std::uint32_t position) {
  const auto& g = *generation_;
  const std::size_t count = g.files_.size();
  const DuplicateScanTable::FileKey key = listing.file_key(position);
  while (at_ < count && g.table_->file_key(g.files_[at_]) < key) ++at_;
  const auto& f = listing.file(position);
  for (std::size_t e = at_; e < count && g.table_->file_key(g.files_[e]) == key; ++e) {
    if (!listing.same_file_path(position, *g.table_, g.files_[e])) continue;
    if (auto found = g.entry_if_same(e, key, f.modified_ns, f.changed_ns)) return found;
  }
  return std::nullopt;
}

std::optional<CachedDigests> DuplicateDigestGeneration::find(std::string_view path,
                                                             const DuplicateCandidate& candidate) const {
  auto found = find_entry(path, candidate);
  if (!found) return std::nullopt;
  return CachedDigests{candidate.size,  candidate.modified_ns,  candidate.changed_ns, candidate.device,
                       candidate.inode, pool_[found->sample], found->full};
}

DuplicateHashSnapshot::DuplicateHashSnapshot(
    std::initializer_list<std::pair<std::string_view, CachedDigests>> entries) {
  for (const auto& [path, d] : entries) {
    auto table = std::make_shared<DuplicateScanTable>();
    const auto slash = path.rfind('/');
    const std::string_view folder = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    const std::uint32_t at = table->add_folder(std::string(folder.empty() ? "/" : folder));
    const auto position =
        table->add_file(at, path.substr(slash + 1), {d.size, 0, d.modified_ns, d.changed_ns, d.device, d.inode});
    if (!position) continue;
    std::vector<Blake3Digest> digests;
    std::uint32_t sample = DuplicateDigestGeneration::kNoDigest;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> full;
    if (d.sample) {
      sample = static_cast<std::uint32_t>(digests.size());
      digests.push_back(*d.sample);
    }
    if (d.full && !duplicate_sample_is_full(d.size)) {
      full.emplace_back(0, static_cast<std::uint32_t>(digests.size()));
      digests.push_back(*d.full);
    }
    generations_.insert(generations_.begin(), std::make_shared<const DuplicateDigestGeneration>(
                                                  std::move(table), std::vector<std::string>{}, std::vector{*position},
                                                  DuplicateDigestPool(std::move(digests)), std::vector{sample},
                                                  std::move(full)));
  }
}

std::optional<CachedDigests> find_valid_cache_entry(const DuplicateHashSnapshot& snapshot,
                                                    const DuplicateCandidate& candidate) {
  for (const auto& generation : snapshot.generations()) {
    if (auto found = generation->find(candidate.path, candidate)) return found;
  }
  return std::nullopt;
}

DuplicateHashCache::DuplicateHashCache() = default;
DuplicateHashCache::~DuplicateHashCache() = default;

DuplicateHashSnapshot DuplicateHashCache::load(std::string_view sample_plan) {
  std::lock_guard lock(mutex_);
  if (plan_ != sample_plan) return DuplicateHashSnapshot{};
  return DuplicateHashSnapshot(generations_);
}

namespace {

// An older scan entirely inside these roots is superseded by a scan of them: what it holds of
// unchanged files the newer scan holds too.
bool generation_within(const DuplicateDigestGeneration& older, const std::vector<std::string>& roots) {
  return !older.roots().empty() && std::all_of(older.roots().begin(), older.roots().end(), [&](const std::string& root) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const std::string& newer) { return duplicate_cache_path_within(root, newer); });
  });
}

// Moves the generations inside `roots` to `dropped`, to be released outside the lock.
void drop_generations_within(DuplicateHashSnapshot::Generations& generations, const std::vector<std::string>& roots,
                             DuplicateHashSnapshot::Generations& dropped) {
  for (auto& older : generations) {
    if (generation_within(*older, roots)) dropped.push_back(std::move(older));
  }
  std::erase(generations, nullptr);
}

}  // namespace

std::uint64_t DuplicateHashCache::publish(std::string_view sample_plan,
                                          std::shared_ptr<const DuplicateDigestGeneration> generation) {
  if (!generation || generation->entry_count() == 0) return 0;
  const std::uint64_t written = generation->entry_count();
  DuplicateHashSnapshot::Generations dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  if (plan_ != sample_plan) {
    dropped = std::move(generations_);
    generations_.clear();
    plan_ = std::string(sample_plan);
  }
  drop_generations_within(generations_, generation->roots(), dropped);
  generations_.insert(generations_.begin(), std::move(generation));
  std::uint64_t listed = generations_.front()->table().file_count();
  std::size_t kept = 1;
  while (kept < generations_.size() && kept < kGenerationLimit) {
    listed += generations_[kept]->table().file_count();
    if (listed > kListedFileLimit) break;
    ++kept;
  }
  while (generations_.size() > kept) {
    dropped.push_back(std::move(generations_.back()));
    generations_.pop_back();
  }
  return written;
}

void DuplicateHashCache::retire_covered(std::string_view sample_plan, const std::vector<std::string>& roots) {
  DuplicateHashSnapshot::Generations dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  if (plan_ != sample_plan) return;
  drop_generations_within(generations_, roots, dropped);
}

void DuplicateHashCache::invalidate_paths(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  DuplicateHashSnapshot::Generations dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  for (auto& generation : generations_) {
    const auto& roots = generation->roots();
    const bool touched = roots.empty() || std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
                           return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
                             return duplicate_cache_path_within(path, root) || duplicate_cache_path_within(root, path);
                           });
                         });
    if (touched) dropped.push_back(std::move(generation));
  }
  std::erase(generations_, nullptr);
}

void DuplicateHashCache::clear() {
  DuplicateHashSnapshot::Generations dropped;
  std::lock_guard lock(mutex_);
  dropped = std::move(generations_);
  generations_.clear();
  plan_.clear();
}

}  // namespace quillmere::core::storage::duplicates
