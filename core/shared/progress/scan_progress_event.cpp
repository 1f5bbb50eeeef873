#include "core/shared/progress/scan_progress_event.h"
#include "platform/host/monotonic_clock.h"

#include <limits>

namespace quillmere::core::shared::progress {
ScanProgressEvent rebase_large_files_progress(const LargeFilesProgressState& state,
                                              const ScanProgressEvent& root_report,
                                              platform::host::MonotonicTime now) {
  ScanProgressEvent event = root_report;
  event.items_scanned = saturating_add(root_report.items_scanned, state.finished_items);
  event.bytes_scanned = saturating_add(root_report.bytes_scanned, state.finished_bytes);
  event.completed_steps = saturating_add(root_report.completed_steps, state.finished_roots);
  event.total_steps = state.root_count;
  const auto elapsed = now > state.scan_started ? now - state.scan_started : platform::host::MonotonicTime::duration{};
  event.elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return event;
}

}  // namespace quillmere::core::shared::progress
