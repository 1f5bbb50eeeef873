#pragma once

// Measuring the root tasks of a compiled scan plan: one task root at a time
// per worker, each entry charged to the rule the plan says owns it, and the
// per-task results folded into per-rule totals on the scheduler's thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "core/cleanup/cleanup_records.h"
#include "core/cleanup/exclusions.h"
#include "core/cleanup/rules/scan_plan.h"
#include "core/cleanup/special_cleaners.h"
#include "core/shared/progress/scan_progress_tracker.h"
#include "platform/host/device_access.h"
#include "platform/host/file_status.h"
#include "platform/host/monotonic_clock.h"
#include "platform/host/volumes.h"

namespace quillmere::core::cleanup {

inline constexpr std::string_view kScanLogTarget = "quillmere_core::cleanup::scan";
inline constexpr std::size_t kMaximumEmptyDirectoriesPerRule = 4096;
inline constexpr std::size_t kMaximumSourceDetails = 256;
inline constexpr std::uint64_t kMaximumScanWorkers = 4;
// Task roots at once on a device whose probe showed it serves several readers.
inline constexpr std::uint64_t kProbedConcurrentLimit = 4;
// Task roots of one volume tried for a probe sample before its flag is kept.
inline constexpr std::size_t kProbedRootsPerVolume = 3;

struct CleanupSourceMeasurement {
  std::optional<std::uint64_t> newest_modified_ms;
  std::uint64_t bytes = 0;
  std::uint64_t file_count = 0;

  void add(const CleanupSourceMeasurement& other) noexcept;
};

using DirectoryIdentity = platform::host::FileIdentity;
using RuleMeasurements = std::map<std::uint64_t, CleanupMeasurement>;
using SourceMap = std::map<std::string, CleanupSourceMeasurement>;
using RuleSources = std::map<std::uint64_t, SourceMap>;
using EmptyDirectoryMap = std::map<std::string, DirectoryIdentity>;
using RuleEmptyDirectories = std::map<std::uint64_t, EmptyDirectoryMap>;

struct CleanupTaskContext {
  const rules::CleanupScanPlan& plan;
  const rules::ScanPlanTaskRoot& task;
  shared::progress::ScanProgressTracker& tracker;
  std::stop_token cancellation;
  const CleanupExclusionPolicy& exclusions;
};

void scan_cleanup_task_root(const CleanupTaskContext& context, RuleMeasurements& measurements, RuleSources& sources,
                            RuleEmptyDirectories& empty_directories);

struct CleanupSourceDetails {
  std::vector<CleanupSourceDetail> details;
  std::uint64_t source_count = 0;
  bool truncated = false;
};
[[nodiscard]] CleanupSourceDetails collect_sorted_cleanup_source_details(const SourceMap& sources);

struct CleanupScanSchedulerConfiguration {
  std::uint64_t worker_count = 1;
  std::string device_classes;
  // What the probes found ("concurrent", "seek_bound"); empty when none judged a device.
  std::string device_access;
  // Folders walked at once inside the tasks; 0 is as many as the machine runs.
  std::uint64_t walk_width = 0;
};

// A volume that calls itself rotational, or is not listed, is asked through
// `probe` (when given) with its task roots: one serving several readers takes
// as many task workers as solid state does, one that does not keeps its limit
// and narrows the folder walks to it.
[[nodiscard]] CleanupScanSchedulerConfiguration configure_cleanup_scan_workers(
    const rules::CleanupScanPlan& plan, std::span<const platform::host::VolumeDetails> volumes,
    std::uint64_t available_worker_count, const platform::host::DeviceAccessProber& probe = {});

struct CleanupScanAggregates {
  std::vector<CleanupMeasurement> rule_measurements;
  std::vector<std::uint64_t> rule_scan_times;
  std::vector<SourceMap> rule_sources;
  std::vector<EmptyDirectoryMap> rule_empty_directories;
};

// The measurement of one task; the scheduler's own by default, replaced in tests.
using CleanupTaskMeasurer =
    std::function<void(const CleanupTaskContext&, RuleMeasurements&, RuleSources&, RuleEmptyDirectories&)>;

// Errors: "cleanup scan worker terminated unexpectedly", "scan cancelled",
// "cleanup scan incomplete: expected N, completed M". Each task's time is measured on `clock`.
[[nodiscard]] std::expected<CleanupScanAggregates, std::string> run_cleanup_scan_scheduler(
    const rules::CleanupScanPlan& plan, shared::progress::ScanProgressTracker& tracker, std::stop_token cancellation,
    std::uint64_t worker_count, const CleanupExclusionPolicy& exclusions, const platform::host::MonotonicClock& clock,
    const CleanupTaskMeasurer& measure = CleanupTaskMeasurer(), std::uint64_t walk_width = 0);


}  // namespace quillmere::core::cleanup
