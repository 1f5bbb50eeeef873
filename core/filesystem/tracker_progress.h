#pragma once

// The walk's progress told to a scan's progress tracker, for the scans that
// count every listed file as it comes (the disk analysis, the large files).

#include <cstdint>
#include <string_view>

#include "core/filesystem/storage_traversal.h"
#include "core/shared/progress/scan_progress_tracker.h"

namespace quillmere::core::filesystem {

class TrackerProgress final : public TraversalProgress {
 public:
  explicit TrackerProgress(shared::progress::ScanProgressTracker& tracker) : tracker_(tracker) {}
  void reset_counts() override { tracker_.reset_scan_progress_counts(); }
  void directory_entered(std::string_view path) override {
    tracker_.report_scan_progress_path(shared::progress::ScanProgressStage::analyzing, path);
  }
  void entries_counted(std::string_view path, std::uint64_t items, std::uint64_t bytes) override {
    tracker_.count_scanned_entries(shared::progress::ScanProgressStage::analyzing, path, items, bytes);
  }

 private:
  shared::progress::ScanProgressTracker& tracker_;
};

}  // namespace quillmere::core::filesystem
