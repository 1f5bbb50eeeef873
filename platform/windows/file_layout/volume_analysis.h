#pragma once

// The disk analysis of a whole volume from one read of its file layout: every
// visible directory with the totals of its subtree, children before parents
// and the root last, then every large-file name. When the layout cannot be
// trusted it gives up with a reason before the receiver has seen anything,
// and the caller walks the directories instead.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/host/monotonic_clock.h"
#include "platform/windows/file_layout/layout_device.h"
#include "platform/windows/file_layout/layout_reader.h"

namespace quillmere::platform::windows::file_layout {

inline constexpr std::string_view kLayoutAnalysisStrategy = "windows_file_layout_allocated_aggregate_v2";

// Whether a path is a protected system path below the root, in a protection
// mode (1: analysis items, 2: files, 3: directories).
using LayoutProtectionCheck = std::function<bool(std::string_view path, std::string_view root, int mode)>;

struct PlatformAnalysisRequest {
  // Any entry makes the fast path not applicable.
  std::vector<std::string> excluded_paths;
  std::string root;
  LayoutCancellationCheck is_cancelled;
  // Directories to leave out (null: none).
  std::function<bool(std::string_view path)> is_excluded;
  // Called once, before the first record, with the root, its file count and its bytes by the size metric.
  std::function<void(std::string_view root, std::uint64_t files, std::uint64_t bytes)> report_totals;
  std::uint64_t minimum_candidate_size = 52'428'800;
  // 3 also selects the logical size metric.
  int protection_mode = 1;
};

struct PlatformAnalysisDirectory {
  std::string path;
  DirectoryTotals totals;
};
struct PlatformAnalysisLargeFile {
  std::string path;
};
using PlatformAnalysisRecord = std::variant<PlatformAnalysisDirectory, PlatformAnalysisLargeFile>;
// An error text ends the analysis as a consumer failure.
using PlatformAnalysisSink = std::function<std::expected<void, std::string>(PlatformAnalysisRecord record)>;

struct PlatformAnalysisSummary {
  std::string strategy;
  DirectoryTotals root_totals;
  std::uint64_t pages = 0;
  std::uint64_t entries = 0;
  std::uint64_t directories = 0;
  std::uint64_t candidates = 0;
  std::uint64_t returned_bytes = 0;
  std::uint64_t consumer_ms = 0;
};

struct LayoutNotApplicable {};
struct LayoutAnalysisCancelled {};
// The fast path gave up; logged here.
struct LayoutAnalysisFallback {
  std::string text;
};
// The sink's error, unchanged.
struct LayoutConsumerFailed {
  std::string text;
};
using VolumeAnalysisOutcome = std::variant<PlatformAnalysisSummary, LayoutNotApplicable, LayoutAnalysisCancelled,
                                           LayoutAnalysisFallback, LayoutConsumerFailed>;

// The elapsed times it logs are measured on `steady`.
[[nodiscard]] VolumeAnalysisOutcome analyze_volume_with_file_layout(FileLayoutVolumes& volumes,
                                                                    const host::MonotonicClock& steady,
                                                                    const LayoutProtectionCheck& is_protected,
                                                                    const PlatformAnalysisRequest& request,
                                                                    const PlatformAnalysisSink& sink,
                                                                    const FileLayoutLimits& limits = {});

}  // namespace quillmere::platform::windows::file_layout
