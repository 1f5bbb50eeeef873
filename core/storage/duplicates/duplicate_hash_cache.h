#pragma once

// Digests of earlier scans, kept for the life of the process. Without a change
// journal an entry is trusted only for the very file it was computed from:
// same path, device, inode, size, modification time and change time, so that
// a file rewritten in place (even with its old modification time restored)
// never reuses a stale digest.
//
// The cache keeps each scan's digests beside that scan's own listing, which
// the result session shares, so that an entry costs a few positions and no
// copy of its path or metadata. A scan's entries are in the order it listed
// its candidates (by size, device and inode: numbers), so a later scan, whose
// candidates come in that same order, finds them by walking both lists side by
// side, comparing numbers, with no index beside the entries and no path built;
// only an entry whose numbers match has its path compared. A single file is
// found by bisecting that order.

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
#include "core/storage/duplicates/duplicate_scan_table.h"

namespace quillmere::core::storage::duplicates {

struct CachedDigests {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // The grouping digest: the sample digest, or for a file no larger than one
  // sample window (read whole by the sample stage) its full digest.
  std::optional<Blake3Digest> sample;
  std::optional<Blake3Digest> full;
};

// The grouping digest of a file whose sample digest is `sample` and whose
// whole content was read for it.
[[nodiscard]] constexpr bool duplicate_sample_is_full(std::uint64_t size) { return size <= kSampleWindowBytes; }

// Digests numbered from 0, held in segments that generations share: a rescan's
// generation names the digests of unchanged files where the earlier generation
// holds them instead of copying them.
class DuplicateDigestPool {
 public:
  using Segment = std::shared_ptr<const std::vector<Blake3Digest>>;

  DuplicateDigestPool() = default;
  explicit DuplicateDigestPool(std::vector<Blake3Digest> digests);

  // Appends a segment; answers the number of its first digest.
  std::uint32_t add(Segment segment);
  [[nodiscard]] const Blake3Digest& operator[](std::uint32_t id) const {
    const std::size_t s = segment_index(id);
    return (*segments_[s])[id - starts_[s]];
  }
  // The segment holding the digest numbered `id`.
  [[nodiscard]] std::size_t segment_index(std::uint32_t id) const;
  [[nodiscard]] std::uint32_t size() const { return size_; }
  [[nodiscard]] const std::vector<Segment>& segments() const { return segments_; }
  [[nodiscard]] std::uint32_t start(std::size_t segment) const { return starts_[segment]; }

 private:
  std::vector<Segment> segments_;
  std::vector<std::uint32_t> starts_;
  std::uint32_t size_ = 0;
};

// The digests of one scan: per hash candidate (a position in that scan's
// listing) the number of its grouping digest, and where known of its full
// digest, in a pool of distinct digests, which duplicates share.
class DuplicateDigestGeneration {
 public:
  static constexpr std::uint32_t kNoDigest = 0xFFFF'FFFF;

  DuplicateDigestGeneration(std::shared_ptr<const DuplicateScanTable> table, std::vector<std::string> roots,
                            std::vector<std::uint32_t> files, DuplicateDigestPool pool,
                            std::vector<std::uint32_t> samples,
                            std::vector<std::pair<std::uint32_t, std::uint32_t>> fulls);

  // An entry made from the very file looked up: the number of its grouping
  // digest in pool(), and its full digest where known.
  struct Entry {
    std::uint32_t sample = kNoDigest;
    std::optional<Blake3Digest> full;
  };
  // Bisects the entries, building a few paths: for a single lookup.
  [[nodiscard]] std::optional<Entry> find_entry(std::string_view path, const DuplicateCandidate& candidate) const;
  // Looks candidates up in the entries' order (size, device, inode), as a scan lists them: the
  // file at `position` of `listing`. A candidate asked for out of that order is not found, and so
  // read again; it is never served another file's digests.
  class Cursor {
   public:
    explicit Cursor(const DuplicateDigestGeneration& generation) : generation_(&generation) {}
    // A cursor that starts at the file at `position` of `listing`, as one that had walked there:
    // the candidates split into ranges are matched on several threads, each range with its own.
    Cursor(const DuplicateDigestGeneration& generation, const DuplicateScanTable& listing, std::uint32_t position);
    [[nodiscard]] std::optional<Entry> find(const DuplicateScanTable& listing, std::uint32_t position);

   private:
    const DuplicateDigestGeneration* generation_;
    std::size_t at_ = 0;
  };
  // The digests made from this very file, if any.
  [[nodiscard]] std::optional<CachedDigests> find(std::string_view path, const DuplicateCandidate& candidate) const;
  [[nodiscard]] const DuplicateDigestPool& pool() const { return pool_; }
  [[nodiscard]] const DuplicateScanTable& table() const { return *table_; }
  // Entries holding a grouping digest.
  [[nodiscard]] std::uint64_t entry_count() const { return entry_count_; }
  [[nodiscard]] const std::vector<std::string>& roots() const { return roots_; }

 private:
  // The entry at `entry` when it was made from a file of these figures (its path aside).
  [[nodiscard]] std::optional<Entry> entry_if_same(std::size_t entry, const DuplicateScanTable::FileKey& key,
                                                   std::int64_t modified_ns, std::int64_t changed_ns) const;

  std::shared_ptr<const DuplicateScanTable> table_;
  std::vector<std::string> roots_;
  std::vector<std::uint32_t> files_;
  DuplicateDigestPool pool_;
  std::vector<std::uint32_t> samples_;
  // Entry and full digest, by entry, of the files larger than one sample
  // window; a smaller file's grouping digest is its full digest.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> fulls_;
  std::uint64_t entry_count_ = 0;
};

// The generations of one load, newest first, shared with the cache: loading
// copies nothing and a later publish leaves them intact.
class DuplicateHashSnapshot {
 public:
  using Generations = std::vector<std::shared_ptr<const DuplicateDigestGeneration>>;

  DuplicateHashSnapshot() = default;
  explicit DuplicateHashSnapshot(Generations generations) : generations_(std::move(generations)) {}
  // A snapshot of the given entries, for building one by hand.
  DuplicateHashSnapshot(std::initializer_list<std::pair<std::string_view, CachedDigests>> entries);

  [[nodiscard]] bool empty() const { return generations_.empty(); }
  [[nodiscard]] const Generations& generations() const { return generations_; }

 private:
  Generations generations_;
};

// The cached digests of the candidate when the entry was made from this very file.
[[nodiscard]] std::optional<CachedDigests> find_valid_cache_entry(const DuplicateHashSnapshot& snapshot,
                                                                  const DuplicateCandidate& candidate);

class DuplicateHashCache {
 public:
  // Generations kept at most; a scan whose roots cover an older one's replaces it.
  static constexpr std::size_t kGenerationLimit = 8;
  // Files listed by the generations kept beside the newest, at most: an older
  // generation holds its whole listing, so a large scan replaced by a scan
  // elsewhere would otherwise stay resident for the life of the process. The
  // newest generation stays whatever its size, for the rescan of its roots.
  static constexpr std::uint64_t kListedFileLimit = 500'000;

  DuplicateHashCache();
  ~DuplicateHashCache();
  DuplicateHashCache(const DuplicateHashCache&) = delete;
  DuplicateHashCache& operator=(const DuplicateHashCache&) = delete;

  // Every entry made with the sampling scheme. The cache lives in memory only, so neither this nor
  // publish can fail.
  [[nodiscard]] DuplicateHashSnapshot load(std::string_view sample_plan);
  // Adds one scan's digests, newest first; answers the entries written.
  [[nodiscard]] std::uint64_t publish(std::string_view sample_plan,
                                      std::shared_ptr<const DuplicateDigestGeneration> generation);
  // Forgets the generations whose roots all lie inside `roots`: a scan of those roots that has
  // looked up what it needs from them will publish what they hold of unchanged files, and
  // dropping them at once keeps the earlier listing from sharing the scan's peak with its own.
  void retire_covered(std::string_view sample_plan, const std::vector<std::string>& roots);
  // Forgets, whole, every scan whose roots hold a deleted path or lie inside one: its listing no
  // longer says what is there. A scan of other folders keeps its digests.
  void invalidate_paths(const std::vector<std::string>& paths);
  void clear();

 private:
  // Held only to move shared pointers in and out; a failure while it is held unwinds and releases
  // it, leaving the generations as they were, so no state of the cache is ever "unavailable". Its
  // entries are checked against the new listing by the scan's own hash stage, not by a thread of
  // the cache's.
  std::mutex mutex_;
  std::string plan_;
  DuplicateHashSnapshot::Generations generations_;
};

}  // namespace quillmere::core::storage::duplicates
