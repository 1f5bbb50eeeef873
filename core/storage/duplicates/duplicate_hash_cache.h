#pragma once

// Digests of earlier scans, kept for the life of the process in an in-memory
// SQLite database. Without a change journal an entry is trusted only for the
// very file it was computed from: same path, device, inode, size,
// modification time and change time, so that a file rewritten in place (even
// with its old modification time restored) never reuses a stale digest.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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

// The entries of one load, by native path.
using DuplicateHashSnapshot = std::unordered_map<std::string, CachedDigests>;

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
  // Replaces the entries of the candidates at the given positions (one transaction).
  [[nodiscard]] std::expected<std::uint64_t, std::string> publish(
      std::string_view sample_plan, const std::vector<DuplicateCandidate>& candidates,
      const std::vector<std::size_t>& positions, const std::vector<std::optional<Blake3Digest>>& samples,
      const std::vector<std::optional<Blake3Digest>>& fulls);
  // Forgets the paths and everything below them (deleted items).
  void invalidate_paths(const std::vector<std::string>& paths);
  void clear();

 private:
  struct Store;
  std::mutex mutex_;
  std::unique_ptr<Store> store_;
};

[[nodiscard]] DuplicateHashCache& process_duplicate_hash_cache();

}  // namespace quillmere::core::storage::duplicates
