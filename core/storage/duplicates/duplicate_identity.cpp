#include "core/storage/duplicates/duplicate_identity.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <utility>

#include <tbb/parallel_for.h>

#include "base/numeric/saturating.h"
#include "core/storage/duplicates/duplicate_hashing.h"
#include "core/storage/duplicates/duplicate_scan_table.h"
#include "platform/host/file_content.h"
#include "platform/host/named_thread.h"

namespace quillmere::core::storage::duplicates {
namespace {

namespace host = platform::host;
using base::numeric::saturating_add;
using Identity = host::FileIdentity;

// One finished file: its position in the work list and the identity read, or an error text.
struct IdentityWorkerMessage {
  std::uint64_t position = 0;
  std::optional<Identity> identity;
  std::optional<std::string> error;
};

// The finished reads between the workers and the receiving thread: a send
// waits while `capacity` messages wait, a receive while none does, and the
// queue ends once every sender is done and it is empty.
class IdentityMessageQueue {
 public:
  IdentityMessageQueue(std::size_t capacity, std::size_t senders) : capacity_(capacity), senders_(senders) {}

  // False when the receiver has gone: the message is dropped and the sender stops.
  bool send(IdentityWorkerMessage message) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return receiver_gone_ || messages_.size() < capacity_; });
    if (receiver_gone_) return false;
    messages_.push_back(std::move(message));
    lock.unlock();
    ready_.notify_one();
    return true;
  }
  void senders_done(std::size_t count) {
    {
      std::lock_guard lock(mutex_);
      senders_ -= std::min(senders_, count);
    }
    ready_.notify_all();
  }
  std::optional<IdentityWorkerMessage> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !messages_.empty() || senders_ == 0; });
    if (messages_.empty()) return std::nullopt;
    IdentityWorkerMessage message = std::move(messages_.front());
    messages_.pop_front();
    lock.unlock();
    space_.notify_one();
    return message;
  }
  void stop_receiving() {
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      messages_.clear();
    }
    space_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<IdentityWorkerMessage> messages_;
  std::size_t capacity_;
  std::size_t senders_;
  bool receiver_gone_ = false;
};

void run_duplicate_identity_worker(const DuplicateIdentityPoolWork& work, DuplicateIdentityPoolCounters& counters,
                                   IdentityMessageQueue& queue) {
  for (;;) {
    if (counters.stop.load()) return;
    const std::uint64_t position = counters.next.fetch_add(1);
    if (position >= work.candidates.size()) return;
    const std::uint32_t candidate = work.candidates[position];
    const std::uint64_t in_flight = counters.in_flight.fetch_add(1) + 1;
    std::uint64_t peak = counters.peak.load();
    while (in_flight > peak && !counters.peak.compare_exchange_weak(peak, in_flight)) {
    }
    if (work.cancelled != nullptr && work.cancelled->load()) {
      counters.in_flight.fetch_sub(1);
      counters.stop.store(true);
      (void)queue.send({position, std::nullopt, std::string(kOperationCancelledText)});
      return;
    }
    const std::string path = work.path_of(candidate);
    if (work.report) work.report(path);
    std::optional<Identity> identity = read_duplicate_file_identity(path);
    counters.in_flight.fetch_sub(1);
    if (!queue.send({position, identity, std::nullopt})) return;
  }
}

}  // namespace

std::optional<Identity> read_duplicate_file_identity(const std::string& path) {
  return host::read_file_identity(path);
}

std::expected<void, shared::error::CoreError> run_duplicate_identity_pool(std::size_t workers,
                                                                          const DuplicateIdentityPoolWork& work,
                                                                          DuplicateIdentityPoolCounters& counters,
                                                                          std::vector<std::optional<Identity>>& slots,
                                                                          std::optional<std::string>& first_error) {
  const std::size_t count = work.candidates.size();
  slots.assign(count, std::nullopt);
  if (count == 0) return {};
  workers = std::clamp<std::size_t>(workers, 1, count);
  const std::size_t capacity =
      workers > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max() : workers * 2;
  IdentityMessageQueue queue(capacity, workers);
  // Written by each worker for itself, read once all have ended.
  std::vector<std::uint8_t> ended_abnormally(workers, 0);
  std::vector<host::NamedThread> threads;
  threads.reserve(workers);
  bool spawn_failed = false;
  for (std::size_t i = 0; i < workers; ++i) {
    auto started = host::NamedThread::start("duplicate identity", [&work, &counters, &queue, &ended_abnormally, i] {
      try {
        run_duplicate_identity_worker(work, counters, queue);
      } catch (...) {
        ended_abnormally[i] = 1;
        counters.stop.store(true);
      }
      queue.senders_done(1);
    });
    if (!started) {
      spawn_failed = true;
      counters.stop.store(true);
      queue.senders_done(workers - i);  // the workers that never started send nothing
      break;
    }
    threads.push_back(std::move(*started));
  }
  try {
    while (auto message = queue.receive()) {
      if (message->error) {
        if (!first_error) first_error = std::move(*message->error);
      } else {
        slots[message->position] = message->identity;
      }
    }
  } catch (...) {
    queue.stop_receiving();
    for (auto& thread : threads) thread.join();
    throw;
  }
  for (auto& thread : threads) thread.join();
  if (spawn_failed) return std::unexpected(duplicate_failure(kIdentitySpawnFailedText));
  const auto abnormal = std::count(ended_abnormally.begin(), ended_abnormally.end(), std::uint8_t{1});
  if (abnormal >= 2) return std::unexpected(duplicate_failure(kIdentityWorkersExitedText));
  if (abnormal == 1) return std::unexpected(duplicate_failure(kIdentityWorkerExitedText));
  return {};
}

std::expected<DuplicateIdentityStep, shared::error::CoreError> resolve_duplicate_candidate_identities(
    const DuplicateScanTable& table, std::vector<std::uint32_t> candidates, std::uint64_t identity_workers,
    const std::atomic<bool>& cancelled, const std::function<void(std::uint32_t position)>& report_candidate,
    const std::function<void(std::string_view path)>& report_path) {
  DuplicateIdentityStep step;
  const std::size_t n = candidates.size();
  const auto listed = [&](std::size_t index) {
    const std::uint32_t position = candidates[index];
    return Identity{table.file_device(position), table.file(position).inode};
  };
  const auto key = [](const Identity& id) { return std::pair{id.device, id.inode}; };
  // Every listed file came with its identity, read from its entry as the
  // folder was listed: that is each candidate's hint. Candidates come by size,
  // device and inode, so the names whose hint another name of their size
  // shares stand side by side; they are opened again, in candidate order.
  // Found block by block on every processor, with where each size begins.
  step.identity_hints = n;
  std::vector<std::uint32_t> shared;
  std::vector<std::size_t> size_starts;
  {
    constexpr std::size_t kBlock = 16384;
    struct Block {
      std::vector<std::uint32_t> shared;
      std::vector<std::size_t> size_starts;
    };
    std::vector<Block> blocks((n + kBlock - 1) / kBlock);
    tbb::parallel_for(std::size_t{0}, blocks.size(), [&](std::size_t b) {
      const std::size_t begin = b * kBlock;
      const std::size_t end = std::min(n, begin + kBlock);
      DuplicateScanTable::FileKey previous;
      DuplicateScanTable::FileKey current = table.file_key(candidates[begin]);
      if (begin > 0) previous = table.file_key(candidates[begin - 1]);
      for (std::size_t i = begin; i < end; ++i) {
        const bool has_previous = i > 0;
        const bool has_next = i + 1 < n;
        const DuplicateScanTable::FileKey next = has_next ? table.file_key(candidates[i + 1]) : current;
        if (!has_previous || previous.size != current.size) blocks[b].size_starts.push_back(i);
        if ((has_previous && previous == current) || (has_next && next == current)) {
          blocks[b].shared.push_back(static_cast<std::uint32_t>(i));
        }
        previous = current;
        current = next;
      }
    });
    for (auto& block : blocks) {
      shared.insert(shared.end(), block.shared.begin(), block.shared.end());
      size_starts.insert(size_starts.end(), block.size_starts.begin(), block.size_starts.end());
    }
  }
  size_starts.push_back(n);
  step.identity_hints_verified = shared.size();

  std::vector<std::optional<Identity>> slots;
  if (!shared.empty()) {
    const std::size_t workers =
        std::min<std::size_t>(shared.size(), std::max<std::uint64_t>(identity_workers, 1));
    DuplicateIdentityPoolWork work;
    work.candidates = shared;
    work.path_of = [&](std::uint32_t index) { return table.file_path(candidates[index]); };
    work.cancelled = &cancelled;
    work.report = report_path;
    DuplicateIdentityPoolCounters counters;
    std::optional<std::string> first_error;
    auto pooled = run_duplicate_identity_pool(workers, work, counters, slots, first_error);
    if (!pooled) return std::unexpected(std::move(pooled.error()));
    // The one error a worker sends is the cancellation's.
    if (first_error) return std::unexpected(duplicate_cancelled());
    step.identity_workers = workers;
    step.identity_peak_in_flight = counters.peak.load();
  }

  // In candidate order: a name without an identity leaves, and of the names
  // of one file the first in path order stays; then a size left with one name
  // drops out.
  // Only a size holding a reread name can hold either.
  std::size_t kept = 0;
  std::size_t next_shared = 0;
  std::vector<std::uint8_t> dropped;
  std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t>> ids;
  for (std::size_t k = 0; k + 1 < size_starts.size(); ++k) {
    const std::size_t begin = size_starts[k];
    const std::size_t end = size_starts[k + 1];
    const std::size_t run_shared_begin = next_shared;
    for (std::size_t i = begin; i < end; ++i) {
      if (next_shared < shared.size() && shared[next_shared] == i) {
        ++next_shared;  // read on the pool, which reported it
        continue;
      }
      if (cancelled.load()) return std::unexpected(duplicate_cancelled());
      if (report_candidate) report_candidate(candidates[i]);
    }
    const std::size_t first_kept = kept;
    if (run_shared_begin == next_shared) {
      for (std::size_t i = begin; i < end; ++i) candidates[kept++] = candidates[i];
    } else {
      dropped.assign(end - begin, 0);
      ids.clear();
      std::size_t s = run_shared_begin;
      for (std::size_t i = begin; i < end; ++i) {
        std::optional<Identity> identity = listed(i);
        if (s < next_shared && shared[s] == i) identity = slots[s++];
        if (!identity) {
          dropped[i - begin] = 1;
          step.identity_unavailable = saturating_add(step.identity_unavailable, 1);
          step.unavailable.push_back(candidates[i]);
          continue;
        }
        ids.push_back({key(*identity), static_cast<std::uint32_t>(i)});
      }
      std::sort(ids.begin(), ids.end());
      // Of the names of one file the first in path order stays, whatever
      // order the candidates come in: the name the page shows is the same.
      for (std::size_t k = 0; k < ids.size();) {
        std::size_t e = k + 1;
        std::size_t first = k;
        for (; e < ids.size() && ids[e].first == ids[k].first; ++e) {
          if (table.compare_file_paths(candidates[ids[e].second], candidates[ids[first].second]) < 0) first = e;
        }
        for (std::size_t m = k; m < e; ++m) {
          if (m == first) continue;
          dropped[ids[m].second - begin] = 1;
          step.aliases_filtered = saturating_add(step.aliases_filtered, 1);
        }
        k = e;
      }
      for (std::size_t i = begin; i < end; ++i) {
        if (dropped[i - begin] == 0) candidates[kept++] = candidates[i];
      }
    }
    if (kept - first_kept < 2) kept = first_kept;
  }
  candidates.resize(kept);
  candidates.shrink_to_fit();
  step.kept = std::move(candidates);
  return step;
}

}  // namespace quillmere::core::storage::duplicates
