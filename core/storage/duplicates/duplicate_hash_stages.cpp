#include "core/storage/duplicates/duplicate_hash_stages.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "base/numeric/saturating.h"
#include "core/filesystem/display_path.h"
#include "core/filesystem/scan_log.h"
#include "core/shared/log/logger.h"
#include "core/storage/duplicates/duplicate_hashing.h"
#include "platform/host/file_system.h"
#include "platform/host/named_thread.h"

namespace quillmere::core::storage::duplicates {
namespace {

namespace host = platform::host;
namespace log = shared::log;
using base::numeric::saturating_add;

// The failures of one hash phase, added by the workers.
class DuplicateWorkerFailures {
 public:
  void add(std::uint32_t slot, std::string text) {
    std::lock_guard lock(mutex_);
    failures_.emplace_back(slot, std::move(text));
  }
  std::vector<std::pair<std::uint32_t, std::string>> take_sorted() {
    std::lock_guard lock(mutex_);
    auto taken = std::move(failures_);
    failures_.clear();
    std::sort(taken.begin(), taken.end());
    return taken;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, std::string>> failures_;
};

DuplicateCandidate duplicate_candidate_at(const DuplicateScanTable& table, std::uint32_t position) {
  const auto& f = table.file(position);
  return {table.file_path(position),   f.size,  table.file_allocated_bytes(position), f.modified_ns, f.changed_ns,
          table.file_device(position), f.inode, table.folder(f.folder).root_index};
}

void duplicate_reserve_sample_buffer(std::vector<std::uint8_t>& buffer) {
  // Only ever grown: shrinking and growing again would clear the bytes each time.
  if (buffer.size() < kSampleReadMostBytes) buffer.resize(kSampleReadMostBytes);
}

// Sample reads of many files, their bytes one after another.
class DuplicateSampleBatch {
 public:
  static constexpr std::size_t kBytes = 256 * 1024;
  DuplicateSampleBatch() : bytes_(kBytes) {}
  [[nodiscard]] std::size_t room() const { return bytes_.size() - used_; }
  [[nodiscard]] std::span<std::uint8_t> free_bytes() { return std::span(bytes_).subspan(used_); }
  void add(std::uint32_t slot, const DuplicateSampleRead& read) {
    reads_.push_back({slot, read, used_});
    used_ += read.bytes();
  }
  template <class Hash>
  void hash_each(Hash& hash) const {
    for (const auto& r : reads_) hash(r.slot, r.read, std::span<const std::uint8_t>(bytes_).subspan(r.at));
  }
  void clear() {
    reads_.clear();
    used_ = 0;
  }

 private:
  struct Read {
    std::uint32_t slot;
    DuplicateSampleRead read;
    std::size_t at;
  };
  std::vector<std::uint8_t> bytes_;
  std::size_t used_ = 0;
  std::vector<Read> reads_;
};

// Hands filled batches from the reading worker to the hashing thread and
// empty ones back; a few batches circulate, so the memory stays bounded.
class DuplicateSampleHandoff {
 public:
  static constexpr std::size_t kBatches = 4;
  DuplicateSampleHandoff() {
    for (std::size_t i = 0; i < kBatches; ++i) spare_.push_back(std::make_unique<DuplicateSampleBatch>());
  }
  std::unique_ptr<DuplicateSampleBatch> take_spare() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !spare_.empty(); });
    auto batch = std::move(spare_.back());
    spare_.pop_back();
    return batch;
  }
  void submit(std::unique_ptr<DuplicateSampleBatch> batch) {
    {
      std::lock_guard lock(mutex_);
      filled_.push_back(std::move(batch));
    }
    changed_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
  }
  // Hashes every batch until the handoff is closed and empty. A batch that
  // fails to hash still goes back, so the reader never waits forever.
  template <class Hash>
  void hash_all(std::atomic<bool>& failed, Hash hash) {
    for (;;) {
      std::unique_ptr<DuplicateSampleBatch> batch;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || !filled_.empty(); });
        if (filled_.empty()) return;
        batch = std::move(filled_.front());
        filled_.pop_front();
      }
      if (!failed.load()) {
        try {
          batch->hash_each(hash);
        } catch (...) {
          failed.store(true);
        }
      }
      batch->clear();
      {
        std::lock_guard lock(mutex_);
        spare_.push_back(std::move(batch));
      }
      changed_.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<DuplicateSampleBatch>> filled_;
  std::vector<std::unique_ptr<DuplicateSampleBatch>> spare_;
  bool closed_ = false;
};

// One scan's hash stages, run one after the other on the scan's thread; the
// reads run on the workers.
class HashStages {
 public:
  static constexpr std::uint32_t kNone = DuplicateDigestGeneration::kNoDigest;

  HashStages(const DuplicateScanTable& listing, const std::vector<std::uint32_t>& hash_candidates,
             DuplicateHashStageResult& result)
      : table(listing),
        candidates(hash_candidates),
        n(hash_candidates.size()),
        out(result),
        ids(result.samples),
        pool(result.pool),
        members(result.members) {
    duplicate_reserve_resident(ids, n);
    ids.assign(n, kNone);
  }

  // Numbers stay below kNone: a snapshot too large to number beside this scan's candidates is not used.
  [[nodiscard]] bool can_number(const DuplicateHashSnapshot& snapshot) const {
    std::uint64_t snapshot_digests = 0;
    for (const auto& generation : snapshot.generations()) snapshot_digests += generation->pool().size();
    return snapshot_digests + n < kNone;
  }

  // Takes the digests of the candidates the snapshot has unchanged; answers
  // the first slot left to the sample stage, and counts them in `sample_work`.
  std::optional<std::uint32_t> take_cached(const DuplicateHashSnapshot* snapshot, DuplicateScanStatistics& stats,
                                           std::uint64_t& sample_work) {
    // Slots without a grouping digest yet are the sample stage's work; no
    // list of them is kept, their unset numbers say which.
    std::optional<std::uint32_t> first_sample;
    if (snapshot == nullptr || snapshot->generations().empty()) {
      sample_work += n;
      if (n != 0) first_sample = 0;
      fresh_start = pool.size();
      return first_sample;
    }
    const auto& generations = snapshot->generations();
    // Found digests are first numbered as if the generations' pools lay one after another
    // (can_number keeps that below kNone), and renumbered into this scan's pool once it is
    // known which earlier segments are in use: the ranges are matched on every processor, and
    // only the segments they name join the pool.
    std::vector<std::uint32_t> generation_start;
    std::vector<std::size_t> first_segment;  // per generation, its first in the segments of all of them
    std::size_t segment_total = 0;
    std::uint32_t next_start = 0;
    for (const auto& generation : generations) {
      generation_start.push_back(next_start);
      first_segment.push_back(segment_total);
      next_start += generation->pool().size();
      segment_total += generation->pool().segments().size();
    }
    // The candidates come in the order each generation keeps its entries (size, device, inode):
    // each range walks every generation from where its first candidate would stand.
    struct Range {
      std::uint64_t hits = 0;
      std::uint64_t misses = 0;
      std::optional<std::uint32_t> first_miss;
      std::vector<std::pair<std::uint32_t, Blake3Digest>> large_fulls;
      std::vector<std::uint8_t> segments_used;
    };
    constexpr std::size_t kRangeSlots = 2048;
    std::vector<Range> ranges((n + kRangeSlots - 1) / kRangeSlots);
    tbb::parallel_for(std::size_t{0}, ranges.size(), [&](std::size_t r) {
      Range& range = ranges[r];
      range.segments_used.assign(segment_total, 0);
      const auto begin = static_cast<std::uint32_t>(r * kRangeSlots);
      const auto end = static_cast<std::uint32_t>(std::min(n, (r + 1) * kRangeSlots));
      std::vector<DuplicateDigestGeneration::Cursor> cursors;
      cursors.reserve(generations.size());
      for (const auto& generation : generations) cursors.emplace_back(*generation, table, candidates[begin]);
      for (std::uint32_t slot = begin; slot < end; ++slot) {
        const std::uint32_t position = candidates[slot];
        std::optional<DuplicateDigestGeneration::Entry> cached;
        std::size_t g = 0;
        for (; g < cursors.size(); ++g) {
          cached = cursors[g].find(table, position);
          if (cached) break;
        }
        if (!cached) {
          range.misses += 1;
          if (!range.first_miss) range.first_miss = slot;
          continue;
        }
        const DuplicateDigestPool& earlier = generations[g]->pool();
        range.segments_used[first_segment[g] + earlier.segment_index(cached->sample)] = 1;
        ids[slot] = generation_start[g] + cached->sample;
        if (!duplicate_sample_is_full(table.file(position).size) && cached->full) {
          range.large_fulls.emplace_back(slot, *cached->full);
        }
        range.hits += 1;
      }
    });
    // The earlier segments in use join the pool, each once, in the generations' order.
    std::vector<std::uint8_t> used(segment_total, 0);
    for (const auto& range : ranges) {
      for (std::size_t k = 0; k < segment_total; ++k) used[k] |= range.segments_used[k];
    }
    std::vector<std::uint32_t> segment_in_pool(segment_total, 0);
    for (std::size_t g = 0; g < generations.size(); ++g) {
      const auto& segments = generations[g]->pool().segments();
      for (std::size_t s = 0; s < segments.size(); ++s) {
        if (used[first_segment[g] + s] == 0) continue;
        const auto& held = pool.segments();
        const auto it = std::find(held.begin(), held.end(), segments[s]);
        segment_in_pool[first_segment[g] + s] =
            it != held.end() ? pool.start(static_cast<std::size_t>(it - held.begin())) : pool.add(segments[s]);
      }
    }
    tbb::parallel_for(std::size_t{0}, ranges.size(), [&](std::size_t r) {
      if (ranges[r].hits == 0) return;
      const std::size_t end = std::min(n, (r + 1) * kRangeSlots);
      for (std::size_t slot = r * kRangeSlots; slot < end; ++slot) {
        const std::uint32_t id = ids[slot];
        if (id == kNone) continue;
        const auto g = static_cast<std::size_t>(
            std::upper_bound(generation_start.begin(), generation_start.end(), id) - generation_start.begin() - 1);
        const DuplicateDigestPool& earlier = generations[g]->pool();
        const std::uint32_t local = id - generation_start[g];
        const std::size_t s = earlier.segment_index(local);
        ids[slot] = segment_in_pool[first_segment[g] + s] + (local - earlier.start(s));
      }
    });
    for (auto& range : ranges) {
      stats.sample_cache_hits = saturating_add(stats.sample_cache_hits, range.hits);
      stats.cache_candidate_matches = saturating_add(stats.cache_candidate_matches, range.hits);
      sample_work += range.misses;
      if (!first_sample) first_sample = range.first_miss;
      large_fulls.insert(large_fulls.end(), range.large_fulls.begin(), range.large_fulls.end());
    }
    // Every digest this scan computes is numbered after those it found.
    fresh_start = pool.size();
    return first_sample;
  }

  // Reads and digests the samples of the slots still without a digest.
  std::expected<void, std::string> sample(std::uint32_t first, std::uint64_t sample_work, std::uint64_t workers,
                                          const std::atomic<bool>& cancelled, DuplicateProgressReporter& reporter,
                                          DuplicateScanStatistics& stats) {
    const std::optional<std::uint32_t> first_sample = first;
    reporter.begin_hash_phase(table.file_path(candidates[*first_sample]), sample_work);
    stats.sample_workers = std::clamp<std::uint64_t>(workers, 1, sample_work);
    // Read folder by folder, in inode order inside each: every folder's path
    // is resolved once for all its files, and a disk reads them in the order
    // they were most likely written.
    std::vector<std::uint32_t> order;
    order.reserve(sample_work);
    for (std::uint32_t slot = *first_sample; slot < n; ++slot) {
      if (ids[slot] == kNone) order.push_back(slot);
    }
    // The digest read for order[at] goes to fresh[at].
    fresh.resize(order.size());
    tbb::parallel_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      const auto& fa = table.file(candidates[a]);
      const auto& fb = table.file(candidates[b]);
      return fa.folder != fb.folder ? fa.folder < fb.folder : fa.inode != fb.inode ? fa.inode < fb.inode : a < b;
    });
    // A chunk of work ends where a folder does, so a folder is opened once
    // for all its candidates and small folders share a chunk; a very large
    // folder is still split so that several workers can share it.
    constexpr std::size_t kSampleChunk = 64;
    constexpr std::size_t kSampleChunkMost = 4096;
    std::vector<std::size_t> chunk_starts{0};
    for (std::size_t at = 1; at < order.size(); ++at) {
      const std::size_t length = at - chunk_starts.back();
      if (length >= kSampleChunkMost || (length >= kSampleChunk && table.file(candidates[order[at]]).folder !=
                                                                       table.file(candidates[order[at - 1]]).folder)) {
        chunk_starts.push_back(at);
      }
    }
    chunk_starts.push_back(order.size());
    // With one reading worker (the plan's rule for a device that seeks) a
    // second thread hashes what it read, so hashing overlaps the reads while
    // the device still sees one reader; with more workers each hashes its own.
    std::optional<DuplicateSampleHandoff> handoff;
    platform::host::NamedThread hasher;
    std::atomic<bool> hasher_failed{false};
    if (workers <= 1 && chunk_starts.size() > 2) {
      handoff.emplace();
      auto started = platform::host::NamedThread::start("duplicate sample hashing", [&] {
        handoff->hash_all(hasher_failed,
                          [&](std::uint32_t at, const DuplicateSampleRead& read, std::span<const std::uint8_t> bytes) {
                            const std::uint32_t slot = order[at];
                            fresh[at] = digest_candidate_sample(size_of(slot), read, bytes);
                            ids[slot] = fresh_start + at;
                          });
      });
      if (started) {
        hasher = std::move(*started);
        // The one queue of the stages: every other result goes straight into its candidate's slot.
        stats.hash_queue_capacity = std::max<std::uint64_t>(stats.hash_queue_capacity, DuplicateSampleHandoff::kBatches);
      } else {
        handoff.reset();  // hashed by the reader instead
      }
    }
    std::unique_ptr<DuplicateSampleBatch> batch;
    auto pooled = run_duplicate_worker_pool(
        chunk_starts.size() - 1, workers, cancelled, [&](std::size_t chunk, std::vector<std::uint8_t>& buffer) {
          std::optional<std::uint32_t> open_folder;
          host::UniqueDescriptor folder_descriptor;
          for (std::size_t at = chunk_starts[chunk]; at < chunk_starts[chunk + 1]; ++at) {
            if (cancelled.load(std::memory_order_relaxed)) return;
            const std::uint32_t slot = order[at];
            DuplicateCandidate candidate = duplicate_candidate_at(table, candidates[slot]);
            const std::uint32_t folder = table.file(candidates[slot]).folder;
            if (open_folder != folder) {
              open_folder = folder;
              // Without the folder open, the file is opened through its path.
              auto opened = host::open_directory(table.folder(folder).path, host::FinalLink::follow);
              folder_descriptor = opened ? std::move(*opened) : host::UniqueDescriptor();
            }
            candidate.folder = folder_descriptor.get();
            candidate.name_at = candidate.path.size() - table.file_name(candidates[slot]).size();
            std::uint64_t bytes = 0;
            if (handoff) {
              if (!batch) batch = handoff->take_spare();
              // A file larger than one window takes three whole windows.
              const std::size_t need = duplicate_sample_is_full(candidate.size)
                                           ? static_cast<std::size_t>(candidate.size)
                                           : kSampleReadMostBytes;
              if (batch->room() < need) {
                handoff->submit(std::move(batch));
                batch = handoff->take_spare();
              }
              auto read = read_candidate_sample(candidate, cancelled, batch->free_bytes(), bytes);
              if (read) {
                batch->add(static_cast<std::uint32_t>(at), *read);
              } else {
                errors.add(slot, std::move(read.error().diagnostic));
              }
            } else {
              duplicate_reserve_sample_buffer(buffer);
              auto read = read_candidate_sample(candidate, cancelled, buffer, bytes);
              if (read) {
                fresh[at] = digest_candidate_sample(candidate.size, *read, buffer);
                ids[slot] = fresh_start + static_cast<std::uint32_t>(at);
              } else {
                errors.add(slot, std::move(read.error().diagnostic));
              }
            }
            read_total.fetch_add(bytes, std::memory_order_relaxed);
            reporter.hashed(candidate.path, bytes);
          }
        },
        &stats.sample_peak_in_flight);
    if (handoff) {
      if (batch) handoff->submit(std::move(batch));
      handoff->close();
      hasher.join();
      if (hasher_failed.load()) return std::unexpected(std::string("a duplicate-file hash worker exited unexpectedly"));
    }
    if (!pooled) return std::unexpected(std::move(pooled.error()));
    stats.sample_read_bytes = saturating_add(stats.sample_read_bytes, read_total.exchange(0));
    // A cancelled read fails its file; none of those failures is the file's own.
    if (cancelled.load()) return std::unexpected(std::string(kOperationCancelledText));
    record_failures(out.sample_failures);
    return {};
  }

  // Members [begin, end) share a size and a grouping digest; `sparse` when
  // every one of them is fully sparse. `reclaim`: the bytes its copies take.
  struct Collided {
    std::uint32_t begin;
    std::uint32_t end;
    bool sparse;
    std::uint64_t reclaim;
  };

  // Slots by size and grouping digest; runs of two or more collided, the
  // runs with the most bytes to reclaim first. Each size is sorted and walked
  // on its own, the sizes on every processor; and the rows of equal digests
  // take the lowest of their numbers there and then, an earlier segment's
  // where they have one, so that the generation names each distinct digest once.
  std::vector<Collided> collide() {
    duplicate_reserve_resident(members, static_cast<std::size_t>(n - std::count(ids.begin(), ids.end(), kNone)));
    for (std::uint32_t slot = 0; slot < n; ++slot) {
      if (ids[slot] != kNone) members.push_back(slot);
    }
    // Slots are in size order already: where each size begins, found block by block.
    const std::size_t count = members.size();
    std::vector<std::size_t> size_starts;
    {
      constexpr std::size_t kBlock = 16384;
      std::vector<std::vector<std::size_t>> found((count + kBlock - 1) / kBlock);
      tbb::parallel_for(std::size_t{0}, found.size(), [&](std::size_t b) {
        const std::size_t end = std::min(count, (b + 1) * kBlock);
        for (std::size_t m = b * kBlock; m < end; ++m) {
          if (m == 0 || size_of(members[m]) != size_of(members[m - 1])) found[b].push_back(m);
        }
      });
      for (const auto& starts : found) size_starts.insert(size_starts.end(), starts.begin(), starts.end());
    }
    size_starts.push_back(count);
    std::vector<std::vector<Collided>> by_size(size_starts.size() - 1);
    tbb::parallel_for(std::size_t{0}, by_size.size(), [&](std::size_t k) {
      const std::size_t begin = size_starts[k];
      const std::size_t end = size_starts[k + 1];
      if (end - begin < 2) return;
      // Sorted by digest, then slot. Each slot's digest lies somewhere in the pool: its first eight
      // bytes are read once, beside the slot, and decide nearly every comparison (read big-endian,
      // they order as the digest's bytes do); only equal beginnings read the digests again.
      struct Keyed {
        std::uint64_t head;
        std::uint32_t slot;
      };
      std::vector<Keyed> keyed(end - begin);
      for (std::size_t m = begin; m < end; ++m) keyed[m - begin] = {digest_head(primary_of(members[m])), members[m]};
      std::sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
        if (a.head != b.head) return a.head < b.head;
        const auto& da = primary_of(a.slot);
        const auto& db = primary_of(b.slot);
        return da != db ? da < db : a.slot < b.slot;
      });
      for (std::size_t m = begin; m < end; ++m) members[m] = keyed[m - begin].slot;
      const auto same_digest = [&](std::size_t x, std::size_t y) {
        return keyed[x - begin].head == keyed[y - begin].head && primary_of(members[x]) == primary_of(members[y]);
      };
      const std::uint64_t size = size_of(members[begin]);
      for (std::size_t row = begin; row < end;) {
        std::size_t row_end = row + 1;
        while (row_end < end && same_digest(row_end, row)) ++row_end;
        if (row_end - row >= 2) {
          // The numbers change, the digest they name does not.
          std::uint32_t lowest = ids[members[row]];
          for (std::size_t m = row + 1; m < row_end; ++m) lowest = std::min(lowest, ids[members[m]]);
          for (std::size_t m = row; m < row_end; ++m) ids[members[m]] = lowest;
          by_size[k].push_back({static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(row_end), false,
                                duplicate_saturating_mul(size, row_end - row - 1)});
        }
        row = row_end;
      }
    });
    duplicate_release(size_starts);
    std::vector<Collided> collided;
    std::size_t collided_count = 0;
    for (const auto& runs : by_size) collided_count += runs.size();
    duplicate_reserve_resident(collided, collided_count);
    for (auto& runs : by_size) {
      collided.insert(collided.end(), runs.begin(), runs.end());
      duplicate_release(runs);
    }
    // Groups with the most bytes to reclaim are read first.
    std::stable_sort(collided.begin(), collided.end(),
                     [](const Collided& a, const Collided& b) { return a.reclaim > b.reclaim; });
    return collided;
  }

  // Marks the fully sparse runs and answers the slots whose full digest is
  // to be read: none for a file read whole by its sample, none where the
  // cache had it.
  std::expected<std::vector<std::uint32_t>, std::string> full_work_of(std::vector<Collided>& collided,
                                                                      const std::atomic<bool>& cancelled,
                                                                      DuplicateScanStatistics& stats) {
    std::sort(large_fulls.begin(), large_fulls.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::uint32_t> full_work;
    for (auto& run : collided) {
      if (cancelled.load()) return std::unexpected(std::string(kOperationCancelledText));
      const std::uint64_t size = size_of(members[run.begin]);
      // Blocks on disk rule a file out from the listing alone: its path is built only to ask the file.
      run.sparse = std::all_of(members.begin() + run.begin, members.begin() + run.end, [&](std::uint32_t slot) {
        const std::uint32_t position = candidates[slot];
        if (table.file_allocated_bytes(position) != 0 || size == 0) return false;
        const auto answer = candidate_fully_sparse(duplicate_candidate_at(table, position));
        // Not an error: the group is read in full like any other.
        if (answer == FullySparseAnswer::cannotTell) {
          stats.allocated_range_query_fallbacks = saturating_add(stats.allocated_range_query_fallbacks, 1);
        }
        return answer == FullySparseAnswer::sparse;
      });
      if (run.sparse) {
        stats.fully_sparse_groups = saturating_add(stats.fully_sparse_groups, 1);
        stats.fully_sparse_candidates = saturating_add(stats.fully_sparse_candidates, run.end - run.begin);
        stats.fully_sparse_logical_bytes_skipped = saturating_add(stats.fully_sparse_logical_bytes_skipped,
                                                                  duplicate_saturating_mul(size, run.end - run.begin));
        continue;
      }
      for (std::uint32_t m = run.begin; m < run.end; ++m) {
        stats.full_candidates = saturating_add(stats.full_candidates, 1);
        if (duplicate_sample_is_full(size)) continue;
        if (large_full_of(members[m]) != nullptr) {
          stats.full_cache_hits = saturating_add(stats.full_cache_hits, 1);
        } else {
          full_work.push_back(members[m]);
        }
      }
    }
    return full_work;
  }

  std::expected<void, std::string> full(const std::vector<std::uint32_t>& full_work, std::uint64_t workers,
                                        const std::atomic<bool>& cancelled, DuplicateProgressReporter& reporter,
                                        DuplicateScanStatistics& stats) {
    std::vector<Blake3Digest> computed(full_work.size());
    std::vector<std::uint8_t> done(full_work.size(), 0);
    reporter.begin_hash_phase(table.file_path(candidates[full_work.front()]), full_work.size());
    stats.full_workers = std::clamp<std::uint64_t>(workers, 1, full_work.size());
    auto pooled = run_duplicate_worker_pool(
        full_work.size(), workers, cancelled, [&](std::size_t position, std::vector<std::uint8_t>& buffer) {
          const std::uint32_t slot = full_work[position];
          const DuplicateCandidate candidate = duplicate_candidate_at(table, candidates[slot]);
          std::uint64_t bytes = 0;
          auto digest = hash_candidate_full(candidate, cancelled, buffer, bytes);
          if (digest) {
            computed[position] = *digest;
            done[position] = 1;
          } else {
            errors.add(slot, std::move(digest.error().diagnostic));
          }
          read_total.fetch_add(bytes, std::memory_order_relaxed);
          reporter.hashed(candidate.path, bytes);
        },
        &stats.full_peak_in_flight);
    if (!pooled) return std::unexpected(std::move(pooled.error()));
    stats.full_read_bytes = saturating_add(stats.full_read_bytes, read_total.exchange(0));
    if (cancelled.load()) return std::unexpected(std::string(kOperationCancelledText));
    record_failures(out.full_failures);
    for (std::size_t i = 0; i < full_work.size(); ++i) {
      if (done[i] != 0) large_fulls.emplace_back(full_work[i], computed[i]);
    }
    std::sort(large_fulls.begin(), large_fulls.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return {};
  }

  // Runs of equal full digests: a small file's grouping digest is its full
  // digest; a large file's run parts by its full digest, without the files
  // that could not be read. Mostly one run per collision: reserved so, the
  // list does not grow by doubling beside the groups made from it.
  void make_runs(const std::vector<Collided>& collided) {
    duplicate_reserve_resident(out.runs, collided.size());
    for (const auto& run : collided) {
      const std::uint64_t size = size_of(members[run.begin]);
      if (run.sparse) {
        out.runs.push_back({size, fully_sparse_group_id(size), run.begin, run.end, true});
        continue;
      }
      if (duplicate_sample_is_full(size)) {
        out.runs.push_back({size, primary_of(members[run.begin]), run.begin, run.end});
        continue;
      }
      const auto first = members.begin() + run.begin;
      const auto last = members.begin() + run.end;
      const auto read_end =
          std::stable_partition(first, last, [&](std::uint32_t s) { return large_full_of(s) != nullptr; });
      std::sort(first, read_end, [&](std::uint32_t a, std::uint32_t b) {
        const auto& da = *large_full_of(a);
        const auto& db = *large_full_of(b);
        return da != db ? da < db : a < b;
      });
      for (auto begin = first; begin != read_end;) {
        auto end = begin + 1;
        while (end != read_end && *large_full_of(*end) == *large_full_of(*begin)) ++end;
        out.runs.push_back({size, *large_full_of(*begin), static_cast<std::uint32_t>(begin - members.begin()),
                            static_cast<std::uint32_t>(end - members.begin())});
        begin = end;
      }
    }
  }

  // Fully sparse files have no full digest to keep (their rows took their
  // lowest numbers as they collided).
  void share_numbers() {
    std::vector<std::uint32_t> sparse_slots;
    for (const auto& run : out.runs) {
      if (run.sparse && !duplicate_sample_is_full(run.size)) {
        sparse_slots.insert(sparse_slots.end(), members.begin() + run.begin, members.begin() + run.end);
      }
    }
    std::sort(sparse_slots.begin(), sparse_slots.end());
    std::erase_if(large_fulls, [&](const auto& entry) {
      return std::binary_search(sparse_slots.begin(), sparse_slots.end(), entry.first);
    });
  }

  // The generation's pool: the earlier segments this scan names for at least half their digests
  // (the largest few), then a segment of its own with the digests it computed and those it
  // names in the other earlier segments. A segment that falls out of use is so copied out of the
  // chain instead of being held for a few of its digests.
  void build_pool() {
    constexpr std::size_t kKeptEarlierSegments = 3;
    std::vector<std::uint32_t> renumber;
    duplicate_reserve_resident(renumber, static_cast<std::size_t>(fresh_start) + fresh.size());
    renumber.assign(static_cast<std::size_t>(fresh_start) + fresh.size(), kNone);
    for (const std::uint32_t id : ids) {
      if (id != kNone) renumber[id] = 0;  // in use
    }
    const std::size_t earlier = pool.segments().size();
    std::vector<std::pair<std::uint64_t, std::size_t>> in_use;  // digests in use, segment
    for (std::size_t seg = 0; seg < earlier; ++seg) {
      const std::uint32_t first = pool.start(seg);
      const std::size_t length = pool.segments()[seg]->size();
      const auto used = static_cast<std::uint64_t>(
          std::count(renumber.begin() + first, renumber.begin() + first + static_cast<std::ptrdiff_t>(length), 0U));
      if (2 * used >= length) in_use.emplace_back(used, seg);
    }
    std::stable_sort(in_use.begin(), in_use.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    if (in_use.size() > kKeptEarlierSegments) in_use.resize(kKeptEarlierSegments);
    std::vector<std::uint8_t> kept(earlier, 0);
    for (const auto& [used, seg] : in_use) kept[seg] = 1;
    DuplicateDigestPool next;
    for (std::size_t seg = 0; seg < earlier; ++seg) {
      if (kept[seg] == 0) continue;
      const std::uint32_t first = pool.start(seg);
      const std::uint32_t at = next.add(pool.segments()[seg]);
      for (std::uint32_t i = 0; i < pool.segments()[seg]->size(); ++i) {
        if (renumber[first + i] != kNone) renumber[first + i] = at + i;
      }
    }
    const std::uint32_t own_start = next.size();
    // The computed digests in use stay where they are, in order: the list is squeezed in place.
    std::vector<Blake3Digest> own = std::move(fresh);
    std::size_t written = 0;
    for (std::size_t at = 0; at < own.size(); ++at) {
      const std::size_t id = fresh_start + at;
      if (renumber[id] == kNone) continue;
      own[written] = own[at];
      renumber[id] = own_start + static_cast<std::uint32_t>(written);
      ++written;
    }
    own.resize(written);
    for (std::size_t seg = 0; seg < earlier; ++seg) {
      if (kept[seg] != 0) continue;
      const std::uint32_t first = pool.start(seg);
      const auto& digests = *pool.segments()[seg];
      for (std::uint32_t i = 0; i < digests.size(); ++i) {
        if (renumber[first + i] == kNone) continue;
        renumber[first + i] = own_start + static_cast<std::uint32_t>(own.size());
        own.push_back(digests[i]);
      }
    }
    for (auto& id : ids) {
      if (id != kNone) id = renumber[id];
    }
    duplicate_release(renumber);
    out.fulls.reserve(large_fulls.size());
    {
      std::vector<std::uint32_t> by_digest(large_fulls.size());
      for (std::uint32_t i = 0; i < by_digest.size(); ++i) by_digest[i] = i;
      std::sort(by_digest.begin(), by_digest.end(),
                [&](std::uint32_t a, std::uint32_t b) { return large_fulls[a].second < large_fulls[b].second; });
      std::vector<std::uint32_t> numbers(large_fulls.size());
      for (std::size_t i = 0; i < by_digest.size(); ++i) {
        if (i == 0 || large_fulls[by_digest[i]].second != large_fulls[by_digest[i - 1]].second) {
          own.push_back(large_fulls[by_digest[i]].second);
        }
        numbers[by_digest[i]] = own_start + static_cast<std::uint32_t>(own.size() - 1);
      }
      for (std::size_t i = 0; i < large_fulls.size(); ++i) out.fulls.emplace_back(large_fulls[i].first, numbers[i]);
    }
    // Copied into a list of its own size only when that saves more than it
    // briefly costs: with few duplicates the spare room is small.
    if (own.capacity() > 2 * own.size()) own.shrink_to_fit();
    next.add(std::make_shared<const std::vector<Blake3Digest>>(std::move(own)));
    out.pool = std::move(next);
  }

 private:
  // The phase's failures in path order: the candidates' order is by numbers, and
  // the paths kept and the samples logged are the first few.
  void record_failures(DuplicateStageFailures& into) {
    auto failures = errors.take_sorted();
    std::sort(failures.begin(), failures.end(), [&](const auto& a, const auto& b) {
      const int order = table.compare_file_paths(candidates[a.first], candidates[b.first]);
      return order != 0 ? order < 0 : a < b;
    });
    for (auto& [slot, text] : failures) into.record_duplicate_hash_failure(table.file_path(candidates[slot]), text);
  }
  [[nodiscard]] std::uint64_t size_of(std::uint32_t slot) const { return table.file_size(candidates[slot]); }
  [[nodiscard]] const Blake3Digest& digest_of(std::uint32_t id) const {
    return id >= fresh_start ? fresh[id - fresh_start] : pool[id];
  }
  [[nodiscard]] const Blake3Digest& primary_of(std::uint32_t slot) const { return digest_of(ids[slot]); }
  [[nodiscard]] static std::uint64_t digest_head(const Blake3Digest& digest) {
    std::uint64_t head = 0;
    for (std::size_t i = 0; i < 8; ++i) head = head << 8 | digest[i];
    return head;
  }
  // Of the files larger than one window, once `large_fulls` is in slot order.
  [[nodiscard]] const Blake3Digest* large_full_of(std::uint32_t slot) const {
    const auto it = std::lower_bound(large_fulls.begin(), large_fulls.end(), slot,
                                     [](const auto& entry, std::uint32_t s) { return entry.first < s; });
    return it != large_fulls.end() && it->first == slot ? &it->second : nullptr;
  }

  const DuplicateScanTable& table;
  const std::vector<std::uint32_t>& candidates;
  const std::size_t n;
  DuplicateHashStageResult& out;
  // The grouping digest per slot (the sample digest, or the full digest of a
  // file that fits in one sample window: its sample read it whole, and two
  // such files are equal exactly when their contents are), by its number:
  // below `fresh_start` in the pool of the earlier generations' segments this
  // scan found it in, from there on in `fresh`, which this scan computes.
  // Numbers instead of a copy per slot: a rescan served by the cache holds
  // four bytes a candidate beside the digests it already had.
  std::vector<std::uint32_t>& ids;
  DuplicateDigestPool& pool;
  std::vector<std::uint32_t>& members;
  std::uint32_t fresh_start = 0;
  std::vector<Blake3Digest> fresh;
  // Full digests of files larger than one window, by slot; few files need one.
  std::vector<std::pair<std::uint32_t, Blake3Digest>> large_fulls;
  DuplicateWorkerFailures errors;
  std::atomic<std::uint64_t> read_total{0};
};

// The pool's failure, or the cancellation: a stage gives up on a cancellation only once the flag is set.
shared::error::CoreError stage_failure(const std::atomic<bool>& cancelled, std::string text) {
  const auto code = cancelled.load() ? shared::error::CoreErrorCode::OperationCancelled
                                     : shared::error::CoreErrorCode::OperationFailed;
  return shared::error::make_core_error(code, std::move(text));
}

}  // namespace

void DuplicateStageFailures::record_duplicate_hash_failure(const std::string& path, const std::string& text) {
  count = saturating_add(count, 1);
  if (paths.size() < filesystem::kSkippedEntryLimit) paths.push_back(path);
  if (samples.size() < 3) {
    samples.push_back("path=" + filesystem::bounded_display_path(path) + " error=" + log::bounded_error_text(text));
  }
}

void DuplicateStageFailures::log_if_any(std::uint64_t operation_id, std::string_view stage) const {
  if (count == 0) return;
  log::warn(kDuplicateLogTarget, "duplicate_hash_stage_failures",
            {{"operation_id", operation_id},
             {"stage", stage},
             {"failure_count", count},
             {"samples", log::debug_quoted_list(samples)}});
}

std::expected<DuplicateHashStageResult, shared::error::CoreError> run_duplicate_hash_stages(
    const DuplicateScanTable& table, const std::vector<std::uint32_t>& candidates, std::uint64_t workers,
    const DuplicateHashSnapshot* snapshot, const std::function<void()>& release_snapshot,
    const std::atomic<bool>& cancelled, DuplicateProgressReporter& reporter, DuplicateScanStatistics& stats,
    const std::function<void(std::string_view)>& after_stage, const platform::host::Clock& clock) {
  DuplicateHashStageResult out;
  HashStages stages(table, candidates, out);
  if (snapshot != nullptr && !stages.can_number(*snapshot)) snapshot = nullptr;
  std::uint64_t sample_work = 0;
  const auto matching_started = clock.now();
  const auto first_sample = stages.take_cached(snapshot, stats, sample_work);
  stats.cache_validation_ms = clock.elapsed_ms(matching_started);
  // Every cached digest this scan can use is now its own: the earlier scans' listings and
  // digests need not stay beside its hashing, grouping and results.
  if (snapshot != nullptr && release_snapshot) release_snapshot();
  stats.sample_candidates = candidates.size();
  const auto sample_started = clock.now();
  if (sample_work != 0) {
    if (auto sampled = stages.sample(*first_sample, sample_work, workers, cancelled, reporter, stats); !sampled) {
      return std::unexpected(stage_failure(cancelled, std::move(sampled.error())));
    }
  }
  stats.sample_hash_ms = clock.elapsed_ms(sample_started);
  if (after_stage) after_stage("sampled");

  auto collided = stages.collide();
  auto full_work = stages.full_work_of(collided, cancelled, stats);
  if (!full_work) return std::unexpected(stage_failure(cancelled, std::move(full_work.error())));
  const auto full_started = clock.now();
  if (!full_work->empty()) {
    if (auto hashed = stages.full(*full_work, workers, cancelled, reporter, stats); !hashed) {
      return std::unexpected(stage_failure(cancelled, std::move(hashed.error())));
    }
  }
  stats.full_hash_ms = clock.elapsed_ms(full_started);
  stats.failed_files = saturating_add(out.sample_failures.count, out.full_failures.count);
  duplicate_release(*full_work);

  stages.make_runs(collided);
  stages.share_numbers();
  stages.build_pool();
  return out;
}

}  // namespace quillmere::core::storage::duplicates
