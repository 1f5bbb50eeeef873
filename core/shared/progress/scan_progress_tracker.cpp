#include "core/shared/progress/scan_progress_tracker.h"

#include <algorithm>
#include <utility>

#include "platform/windows/path/windows_path.h"

namespace quillmere::core::shared::progress {
namespace {

void add_saturating(std::atomic<std::uint64_t>& counter, std::uint64_t amount) {
  if (amount == 0) {
    return;
  }
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  while (!counter.compare_exchange_weak(current, saturating_add(current, amount), std::memory_order_relaxed)) {
  }
}

}  // namespace

ScanProgressTracker::ScanProgressTracker(std::uint64_t operation_id, ScanProgressCallback callback,
                                         std::uint64_t total_steps, UnixMillisClock clock)
    : operation_id_(operation_id),
      callback_(std::move(callback)),
      clock_(std::move(clock)),
      started_ms_(clock_()),
      total_steps_(total_steps) {}

ScanProgressEvent ScanProgressTracker::snapshot(ScanProgressStage stage, std::string_view path) const {
  const std::uint64_t now = clock_();
  ScanProgressEvent event;
  event.operation_id = operation_id_;
  event.current_stage = stage;
  // Display text: a verbatim prefix removed and invalid UTF-8 replaced.
  event.current_path = platform::windows::path::strip_verbatim_path_prefix(path);
  event.items_scanned = items_scanned_.load(std::memory_order_relaxed);
  event.bytes_scanned = bytes_scanned_.load(std::memory_order_relaxed);
  event.completed_steps = completed_steps_.load(std::memory_order_relaxed);
  event.total_steps = total_steps_.load(std::memory_order_relaxed);
  event.found_items = found_items_.load(std::memory_order_relaxed);
  event.found_bytes = found_bytes_.load(std::memory_order_relaxed);
  event.elapsed_ms = now > started_ms_ ? now - started_ms_ : 0;
  return event;
}

void ScanProgressTracker::emit(ScanProgressStage stage, std::string_view path) const {
  if (callback_) {
    std::scoped_lock ordered(emit_mutex_);
    callback_(snapshot(stage, path));
  }
}

void ScanProgressTracker::report_scan_progress_path(ScanProgressStage stage, std::string_view path) {
  // 0 stands for "no report yet", so a clock at the epoch still counts as a report.
  const std::uint64_t now = std::max<std::uint64_t>(clock_(), 1);
  std::uint64_t last = last_report_ms_.load(std::memory_order_relaxed);
  // A clock that went back is treated as time passed: the interval restarts from now.
  if (last != 0 && now >= last && now - last < kScanProgressIntervalMs) {
    return;
  }
  // Of several threads reporting at the same moment only the one that claims the slot reports.
  if (!last_report_ms_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    return;
  }
  emit(stage, path);
}

void ScanProgressTracker::report_scan_progress_stage(ScanProgressStage stage, std::string_view path) {
  last_report_ms_.store(std::max<std::uint64_t>(clock_(), 1), std::memory_order_relaxed);
  emit(stage, path);
}

void ScanProgressTracker::add_scanned(std::uint64_t items, std::uint64_t bytes) {
  add_saturating(items_scanned_, items);
  add_saturating(bytes_scanned_, bytes);
}

void ScanProgressTracker::count_scanned_entry(ScanProgressStage stage, std::string_view path, std::uint64_t bytes) {
  count_scanned_entries(stage, path, 1, bytes);
}

void ScanProgressTracker::count_scanned_entries(ScanProgressStage stage, std::string_view path, std::uint64_t items,
                                                std::uint64_t bytes) {
  add_scanned(items, bytes);
  report_scan_progress_path(stage, path);
}

void ScanProgressTracker::complete_scan_progress_step(ScanProgressStage stage, std::string_view path,
                                                      std::uint64_t bytes) {
  const std::uint64_t total = total_steps_.load(std::memory_order_relaxed);
  std::uint64_t completed = completed_steps_.load(std::memory_order_relaxed);
  while (completed < total &&
         !completed_steps_.compare_exchange_weak(completed, completed + 1, std::memory_order_relaxed)) {
  }
  if (bytes > 0) {
    add_saturating(found_items_, 1);
    add_saturating(found_bytes_, bytes);
  }
  report_scan_progress_path(stage, path);
}

void ScanProgressTracker::reset_scan_progress_counts() {
  items_scanned_.store(0, std::memory_order_relaxed);
  bytes_scanned_.store(0, std::memory_order_relaxed);
  last_report_ms_.store(0, std::memory_order_relaxed);
}

std::shared_ptr<ScanProgressTracker> new_scan_progress_tracker(std::uint64_t operation_id,
                                                               ScanProgressCallback callback,
                                                               std::uint64_t total_steps,
                                                               const platform::host::Clock& clock) {
  return std::make_shared<ScanProgressTracker>(operation_id, std::move(callback), total_steps,
                                               [clock] { return clock.unix_ms(); });
}

void ScanProgressTaskCounter::count_task_scanned_entries(ScanProgressStage stage, std::string_view path,
                                                         std::uint64_t entries, std::uint64_t bytes) {
  reported_entries_ = saturating_add(reported_entries_, entries);
  reported_bytes_ = saturating_add(reported_bytes_, bytes);
  tracker_.count_scanned_entries(stage, path, entries, bytes);
}

void ScanProgressTaskCounter::report_scan_progress_delta(ScanProgressStage stage, std::string_view path,
                                                         std::uint64_t final_entries, std::uint64_t final_bytes) {
  const std::uint64_t entries = final_entries > reported_entries_ ? final_entries - reported_entries_ : 0;
  const std::uint64_t bytes = final_bytes > reported_bytes_ ? final_bytes - reported_bytes_ : 0;
  reported_entries_ = std::max(reported_entries_, final_entries);
  reported_bytes_ = std::max(reported_bytes_, final_bytes);
  tracker_.count_scanned_entries(stage, path, entries, bytes);
}

}  // namespace quillmere::core::shared::progress
