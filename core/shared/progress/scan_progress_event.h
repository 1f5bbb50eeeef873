#pragma once

// The progress payload shared by the long scans, and the re-basing of the
// per-root reports of the large-file scan onto the whole scan.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/numeric/saturating.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::core::shared::progress {

enum class ScanProgressStage : std::uint8_t {
  analyzing,
  validatingFiles,
  hashingFiles,
  discoveringApplications,
  checkingProcesses,
  validatingApplications,
  inspectingApplications,
};

struct ScanProgressEvent {
  std::uint64_t operation_id = 0;
  ScanProgressStage current_stage = ScanProgressStage::analyzing;
  std::string current_path;  // display text
  std::uint64_t items_scanned = 0;
  std::uint64_t bytes_scanned = 0;
  std::uint64_t completed_steps = 0;
  std::uint64_t total_steps = 0;
  std::uint64_t found_items = 0;
  std::uint64_t found_bytes = 0;
  std::uint64_t elapsed_ms = 0;

  friend bool operator==(const ScanProgressEvent&, const ScanProgressEvent&) = default;
};

using base::numeric::saturating_add;

// What the large-file scan hands to the callback of one root's tracker: the
// totals of the roots already finished and the start of the whole scan.
struct LargeFilesProgressState {
  std::uint64_t finished_items = 0;
  std::uint64_t finished_bytes = 0;
  std::uint64_t finished_roots = 0;
  std::uint64_t root_count = 0;
  platform::host::MonotonicTime scan_started;
};

// The report of one root re-based onto the whole scan: counters include the
// finished roots (saturating), steps count roots, elapsed time is measured
// from the start of the whole scan on the monotonic clock.
[[nodiscard]] ScanProgressEvent rebase_large_files_progress(const LargeFilesProgressState& state,
                                                            const ScanProgressEvent& root_report,
                                                            platform::host::MonotonicTime now);

}  // namespace quillmere::core::shared::progress
