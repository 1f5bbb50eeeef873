#pragma once

// What the stages of a duplicate scan share: the progress reporter every
// stage and worker reports through, the pool of named worker threads the
// stages run their reads on, and a few small helpers.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/filesystem/display_path.h"
#include "core/shared/progress/scan_progress_event.h"
#include "core/storage/duplicates/duplicate_hashing.h"
#include "core/storage/duplicates/duplicate_scan.h"
#include "platform/host/heap_memory.h"
#include "platform/host/named_thread.h"

namespace quillmere::core::storage::duplicates {

inline constexpr std::string_view kDuplicateLogTarget = "quillmere_core::storage::duplicates::service";

inline std::uint64_t duplicate_saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Gives a list's memory back. Assigning `{}` to a vector picks the
// initializer-list assignment, which empties it but keeps its whole capacity.
template <class T>
void duplicate_release(std::vector<T>& list) {
  std::vector<T>().swap(list);
}

// Room for `count` items, its pages made resident in one step: a rescan's lists are fresh blocks
// each time (the scan before gave its pages back), and written one page at a time each page would
// cost a fault of its own.
template <class T>
void duplicate_reserve_resident(std::vector<T>& list, std::size_t count) {
  list.reserve(count);
  if (count > list.size())
    platform::host::make_memory_resident(list.data() + list.size(), (count - list.size()) * sizeof(T));
}

// --- progress --------------------------------------------------------------

// Shared by every stage and worker: counters only ever grow by atomic adds,
// and at most one throttled event leaves per interval.
class DuplicateProgressReporter {
 public:
  // `now` gives Unix milliseconds (the program's clock); read only while there is a sink.
  DuplicateProgressReporter(std::function<void(const shared::progress::ScanProgressEvent&)> sink,
                            std::uint64_t operation_id, std::function<std::uint64_t()> now)
      : sink_(std::move(sink)), now_(std::move(now)), operation_id_(operation_id), started_ms_(sink_ ? now_() : 0) {}

  void report(shared::progress::ScanProgressStage stage, std::string_view path, bool force,
              std::uint64_t found_items = 0, std::uint64_t found_bytes = 0) {
    if (!sink_) return;
    const auto now = claim(force);
    if (!now) return;
    emit(*now, stage, path, found_items, found_bytes);
  }
  // Not forced, the path made only when an event leaves: the identity step
  // passes every candidate.
  template <class PathOf>
  void report_lazily(shared::progress::ScanProgressStage stage, PathOf path_of) {
    if (!sink_) return;
    const auto now = claim(false);
    if (!now) return;
    emit(*now, stage, path_of(), 0, 0);
  }
  void add_items(std::uint64_t count, std::uint64_t bytes) {
    items_.fetch_add(count, std::memory_order_relaxed);
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void begin_hash_phase(std::string_view path, std::uint64_t count) {
    if (total_.load() == 0) {
      bytes_.store(0);
      completed_.store(0);
    }
    total_.fetch_add(count);
    report(shared::progress::ScanProgressStage::hashingFiles, path, true);
  }
  void hashed(std::string_view path, std::uint64_t bytes) {
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    const std::uint64_t done = completed_.fetch_add(1) + 1;
    report(shared::progress::ScanProgressStage::hashingFiles, path, done >= total_.load());
  }

 private:
  // The time of an event that may leave now, none while the last one is too recent. A clock
  // that stepped back behind the last event counts as no time passed: it sends nothing until
  // the interval has passed again, rather than an event per report while the clock catches up.
  std::optional<std::uint64_t> claim(bool force) {
    const std::uint64_t now = now_();
    if (force) {
      last_emitted_ms_.store(now);
      return now;
    }
    std::uint64_t last = last_emitted_ms_.load();
    for (;;) {
      const std::uint64_t since = now >= last ? now - last : 0;
      if (since < kProgressIntervalMs) return std::nullopt;
      if (last_emitted_ms_.compare_exchange_weak(last, now)) return now;
    }
  }
  void emit(std::uint64_t now, shared::progress::ScanProgressStage stage, std::string_view path,
            std::uint64_t found_items, std::uint64_t found_bytes) {
    shared::progress::ScanProgressEvent event{operation_id_,
                                              stage,
                                              filesystem::display_path_text(path),
                                              items_.load(),
                                              bytes_.load(),
                                              completed_.load(),
                                              total_.load(),
                                              found_items,
                                              found_bytes,
                                              now >= started_ms_ ? now - started_ms_ : 0};
    std::lock_guard lock(sink_mutex_);
    sink_(event);
  }

  std::function<void(const shared::progress::ScanProgressEvent&)> sink_;
  std::function<std::uint64_t()> now_;
  std::mutex sink_mutex_;
  std::uint64_t operation_id_;
  std::uint64_t started_ms_;
  std::atomic<std::uint64_t> last_emitted_ms_{0};
  std::atomic<std::uint64_t> items_{0}, bytes_{0}, completed_{0}, total_{0};
};

// --- worker pool -------------------------------------------------------------

// Runs `work(position, buffer)` for every position on up to `workers` threads.
// A thread that cannot start or a worker that throws ends the pool with an
// error text once every started thread has ended; the process never ends.
// `peak_in_flight`, when given, is raised to the most positions that were
// being worked on at one moment, as the workers measured it.
template <class Work>
std::expected<void, std::string> run_duplicate_worker_pool(std::size_t count, std::size_t workers,
                                                           const std::atomic<bool>& cancelled, Work&& work,
                                                           std::uint64_t* peak_in_flight = nullptr) {
  if (count == 0) return {};
  workers = std::clamp<std::size_t>(workers, 1, count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> crashed{false};
  std::atomic<std::uint64_t> in_flight{0};
  std::atomic<std::uint64_t> peak{0};
  const auto body = [&] {
    try {
      std::vector<std::uint8_t> buffer;
      for (;;) {
        if (stop.load() || cancelled.load(std::memory_order_relaxed)) return;
        const std::size_t position = next.fetch_add(1);
        if (position >= count) return;
        const std::uint64_t now = in_flight.fetch_add(1) + 1;
        for (std::uint64_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
        }
        struct Leave {
          std::atomic<std::uint64_t>& counter;
          ~Leave() { counter.fetch_sub(1); }
        } leave{in_flight};
        work(position, buffer);
      }
    } catch (...) {
      crashed.store(true);
      stop.store(true);
    }
  };
  std::vector<platform::host::NamedThread> threads;
  threads.reserve(workers);
  bool spawn_failed = false;
  for (std::size_t i = 0; i < workers; ++i) {
    auto started = platform::host::NamedThread::start("duplicate hashing", body);
    if (!started) {
      spawn_failed = true;
      stop.store(true);
      break;
    }
    threads.push_back(std::move(*started));
  }
  for (auto& t : threads) t.join();
  if (peak_in_flight != nullptr) *peak_in_flight = std::max(*peak_in_flight, peak.load());
  if (spawn_failed) return std::unexpected(std::string("failed to spawn thread"));
  if (crashed.load()) return std::unexpected(std::string("a duplicate-file hash worker exited unexpectedly"));
  if (cancelled.load()) return std::unexpected(std::string(kOperationCancelledText));
  return {};
}

}  // namespace quillmere::core::storage::duplicates
