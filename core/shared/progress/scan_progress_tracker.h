#pragma once

// The throttled progress reporter of one scan, shared by its worker threads.
// Throttled reports go out at most once per 100 ms (the first at once); stage
// reports go out at once and restart the interval.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/shared/progress/scan_progress_event.h"
#include "platform/host/clock.h"

namespace quillmere::core::shared::progress {

using ScanProgressCallback = std::function<void(const ScanProgressEvent&)>;
// Unix milliseconds, read for every report: the throttle and the elapsed time count on it.
using UnixMillisClock = std::function<std::uint64_t()>;

inline constexpr std::uint64_t kScanProgressIntervalMs = 100;

class ScanProgressTracker {
 public:
  ScanProgressTracker(std::uint64_t operation_id, ScanProgressCallback callback, std::uint64_t total_steps,
                      UnixMillisClock clock);
  ScanProgressTracker(const ScanProgressTracker&) = delete;
  ScanProgressTracker& operator=(const ScanProgressTracker&) = delete;

  // Paths are native path texts (path.native() on the host); reports carry their display text.
  void report_scan_progress_path(ScanProgressStage stage, std::string_view path);
  void report_scan_progress_stage(ScanProgressStage stage, std::string_view path);
  void count_scanned_entry(ScanProgressStage stage, std::string_view path, std::uint64_t bytes);
  void count_scanned_entries(ScanProgressStage stage, std::string_view path, std::uint64_t items, std::uint64_t bytes);
  // Counts one step while fewer than the total are complete; a found result when bytes > 0.
  void complete_scan_progress_step(ScanProgressStage stage, std::string_view path, std::uint64_t bytes);
  // Zeroes items and bytes scanned and lets the next report go out at once.
  void reset_scan_progress_counts();

  [[nodiscard]] std::uint64_t operation_id() const noexcept { return operation_id_; }
  [[nodiscard]] ScanProgressEvent snapshot(ScanProgressStage stage, std::string_view path) const;

 private:
  friend class ScanProgressTaskCounter;
  void add_scanned(std::uint64_t items, std::uint64_t bytes);
  void emit(ScanProgressStage stage, std::string_view path) const;

  std::uint64_t operation_id_;
  ScanProgressCallback callback_;
  UnixMillisClock clock_;
  std::uint64_t started_ms_;
  std::atomic<std::uint64_t> last_report_ms_{0};  // 0: no report yet
  std::atomic<std::uint64_t> items_scanned_{0};
  std::atomic<std::uint64_t> bytes_scanned_{0};
  std::atomic<std::uint64_t> completed_steps_{0};
  std::atomic<std::uint64_t> total_steps_;
  std::atomic<std::uint64_t> found_items_{0};
  std::atomic<std::uint64_t> found_bytes_{0};
  // Held from a report's snapshot until its callback returns: a thread delayed between the two
  // would otherwise be overtaken, and the receiver would see elapsed time and counts step back.
  // Recursive, so a callback that reports again on its own thread does not deadlock.
  mutable std::recursive_mutex emit_mutex_;
};

// A tracker that counts on the wall time of `clock` (the scan's owner's).
[[nodiscard]] std::shared_ptr<ScanProgressTracker> new_scan_progress_tracker(std::uint64_t operation_id,
                                                                             ScanProgressCallback callback,
                                                                             std::uint64_t total_steps,
                                                                             const platform::host::Clock& clock);

// The share of one task in a tracker: what this task has added so far, so a
// task that learns its final totals late adds only the part not yet counted.
class ScanProgressTaskCounter {
 public:
  explicit ScanProgressTaskCounter(ScanProgressTracker& tracker) noexcept : tracker_(tracker) {}

  void count_task_scanned_entries(ScanProgressStage stage, std::string_view path, std::uint64_t entries,
                                  std::uint64_t bytes);
  void report_scan_progress_delta(ScanProgressStage stage, std::string_view path, std::uint64_t final_entries,
                                  std::uint64_t final_bytes);

 private:
  ScanProgressTracker& tracker_;
  std::uint64_t reported_entries_ = 0;
  std::uint64_t reported_bytes_ = 0;
};

}  // namespace quillmere::core::shared::progress
