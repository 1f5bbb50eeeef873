#pragma once

// Digests of earlier scans, kept for the life of the process. Without a change
// journal an entry is trusted only for the very file it was computed from:
// same path, device, inode, size, modification time and change time, so that
// a file rewritten in place (even with its old modification time restored)
// never reuses a stale digest.
//
// Entries are kept compact (a scan of a few hundred thousand files publishes
// one entry each): the path is held as a 64-bit hash. Two paths sharing a hash
// can only serve each other's digests when device, inode, size and both times
// agree as well, that is when they name the same unchanged file, whose content
// the digests describe either way.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/storage/duplicates/duplicate_hashing.h"

namespace quillmere::core::storage::duplicates {

struct CachedDigests {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<Blake3Digest> sample;
  std::optional<Blake3Digest> full;
};

// The entries of one load: an immutable generation shared with the cache, so
// that loading copies nothing and a later publish leaves it intact.
class DuplicateHashSnapshot {
 public:
  struct Entry {
    std::uint64_t path_hash = 0;
    CachedDigests digests;
  };
  using Entries = std::vector<Entry>;  // by path hash

  DuplicateHashSnapshot() = default;
  explicit DuplicateHashSnapshot(std::shared_ptr<const Entries> entries) : entries_(std::move(entries)) {}
  // A snapshot of the given entries, for building one by hand.
  DuplicateHashSnapshot(std::initializer_list<std::pair<std::string_view, CachedDigests>> entries);

  [[nodiscard]] bool empty() const { return !entries_ || entries_->empty(); }
  [[nodiscard]] std::size_t size() const { return entries_ ? entries_->size() : 0; }
  [[nodiscard]] const std::shared_ptr<const Entries>& entries() const { return entries_; }

 private:
  std::shared_ptr<const Entries> entries_;
};

[[nodiscard]] std::uint64_t duplicate_cache_path_hash(std::string_view path);

// The cached digests of the candidate when the entry was made from this very file.
[[nodiscard]] const CachedDigests* find_valid_cache_entry(const DuplicateHashSnapshot& snapshot,
                                                          const DuplicateCandidate& candidate);

class DuplicateHashCache {
 public:
  DuplicateHashCache();
  ~DuplicateHashCache();
  DuplicateHashCache(const DuplicateHashCache&) = delete;
  DuplicateHashCache& operator=(const DuplicateHashCache&) = delete;

  // Every entry made with the sampling scheme; an error text when the store fails.
  [[nodiscard]] std::expected<DuplicateHashSnapshot, std::string> load(std::string_view sample_plan);
  // Replaces the entries of the candidates at the given positions.
  [[nodiscard]] std::expected<std::uint64_t, std::string> publish(
      std::string_view sample_plan, const std::vector<DuplicateCandidate>& candidates,
      const std::vector<std::size_t>& positions, const std::vector<std::optional<Blake3Digest>>& samples,
      const std::vector<std::optional<Blake3Digest>>& fulls);
  // Forgets everything once items were deleted: entries are kept by path
  // hash, which cannot tell what lay below a deleted folder.
  void invalidate_paths(const std::vector<std::string>& paths);
  void clear();

 private:
  std::mutex mutex_;
  std::string plan_;
  std::shared_ptr<const DuplicateHashSnapshot::Entries> entries_;
};

[[nodiscard]] DuplicateHashCache& process_duplicate_hash_cache();

}  // namespace quillmere::core::storage::duplicates
