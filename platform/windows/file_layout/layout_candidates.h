#pragma once

// The large-file scan of a whole volume from one read of its file layout:
// every name of every file whose allocated size reaches the minimum, given a
// full path and handed to the sink. Nothing is delivered until every path was
// resolved, so a fallback leaves the caller's own walk a clean start.

#include <cstdint>
#include <functional>
#include <string_view>
#include <variant>

#include "platform/host/file_layout_listing.h"
#include "platform/host/monotonic_clock.h"
#include "platform/windows/file_layout/layout_device.h"
#include "platform/windows/file_layout/layout_reader.h"

namespace quillmere::platform::windows::file_layout {

inline constexpr std::string_view kLayoutCandidateStrategy = "windows_file_layout_stream";

// Whether a candidate path is protected below the root (file mode).
using LayoutFileProtectionCheck = std::function<bool(std::string_view path)>;

// The fast path did not apply, or gave up (logged here); the caller walks the root itself.
struct LayoutCandidatesNotUsed {};

using LayoutCandidateOutcome = std::variant<host::LargeFileCandidateSummary, LayoutCandidatesNotUsed,
                                            host::LargeFileCandidatesCancelled, host::LargeFileCandidateSinkFailed>;

// The elapsed times it logs are measured on `steady`.
[[nodiscard]] LayoutCandidateOutcome scan_file_layout_large_file_candidates(
    FileLayoutVolumes& volumes, const host::MonotonicClock& steady, const LayoutFileProtectionCheck& is_protected,
    const host::LargeFileCandidateRequest& request, const host::LargeFileCandidateSink& sink,
    const FileLayoutLimits& limits = {});

}  // namespace quillmere::platform::windows::file_layout
