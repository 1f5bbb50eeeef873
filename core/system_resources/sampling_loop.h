#pragma once

// The one thread that decides what the monitor measures and when. Each metric's reader runs on a
// worker thread of its own, so a slow or hung reader delays only its metric: the loop keeps its
// rhythm, never asks that worker again while its request is out, and the snapshot turns the
// metric stale once its value is older than the metric's limit. Answers that no longer match the
// plan (another interface, another volume, sampling switched off) are discarded.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/system_resources/readings.h"
#include "platform/host/clock.h"

namespace quillmere::core::system_resources {

using platform::error::PlatformError;

// The readers, each called on its worker's thread only.
struct SamplingSources {
  std::function<std::expected<sources::CpuSourceReading, PlatformError>()> cpu;
  std::function<std::expected<sources::NativeMemorySnapshot, PlatformError>(bool with_processes)> memory;
  std::function<std::expected<std::vector<sources::NativeNetworkInterface>, PlatformError>()> network;
  std::function<std::expected<std::vector<sources::NativeVolume>, PlatformError>()> volumes;
  std::function<std::expected<sources::NativeVolumeCapacity, PlatformError>(const sources::NativeVolume&)> capacity;
  std::function<std::expected<std::vector<sources::NativeDiskActivity>, PlatformError>()> disk_activity;
  std::uint32_t own_pid = 0;
};
// The readers of this machine under `root`.
SamplingSources host_sampling_sources(const std::filesystem::path& root = "/");

struct MetricPlan {
  bool active = false;
  std::optional<std::string> source;  // interface or volume id
  std::uint8_t detail = 0;            // memory: 1 reads the processes too
  friend bool operator==(const MetricPlan&, const MetricPlan&) = default;
};

struct SamplingPlan {
  std::array<MetricPlan, 4> metrics;  // cpu, memory, network, disk
  bool disk_io_active = false;
};

struct SamplingHooks {
  // The plan for this pass; `memory_detail` is the loop's own wish (1 until the first process list).
  std::function<SamplingPlan(std::uint8_t memory_detail)> plan;
  // A reading that differs from the last one; the owner stores it under a new revision.
  std::function<void(const MonitoringReading&)> publish;
  // The displays should be drawn again (at most once a second, or at once on a refresh).
  std::function<void()> refresh_displays;
  // Once, with the first memory reading that lists applications: their icons can be loaded
  // ahead of the first look at them. Runs on the sampling thread: hand the work on.
  std::function<void(const std::vector<MemoryApplication>&)> first_applications;
  // The network (bit 0) or volume (bit 1) list asked for has been collected.
  std::function<void(std::uint8_t bit)> catalogue_collected;
  // For the periodic summary: the tray display's render count (none while its state is busy)
  // and how many tray icons exist.
  std::function<std::pair<std::optional<std::uint64_t>, std::size_t>()> tray_summary;
};

struct SamplingTimings {
  std::array<std::chrono::milliseconds, 4> period{std::chrono::milliseconds(1000), std::chrono::milliseconds(3000),
                                                  std::chrono::milliseconds(1000), std::chrono::milliseconds(30000)};
  std::array<std::chrono::milliseconds, 4> expiry{std::chrono::milliseconds(5000), std::chrono::milliseconds(10000),
                                                  std::chrono::milliseconds(5000), std::chrono::milliseconds(90000)};
  std::chrono::milliseconds disk_io_period{2000};
  std::chrono::milliseconds disk_io_expiry{5000};
  std::chrono::milliseconds cpu_quick_retry{250};
  std::chrono::milliseconds longest_wait{1000};
  // Two iterations further apart than this, while the monitor is on, are a delay of the loop.
  std::chrono::milliseconds delay_threshold{2000};
  // How often the sample durations are summed up in the log.
  std::chrono::milliseconds summary_period{300000};
};

class SamplingLoop {
 public:
  // Samples are stamped with `clock`'s wall time; the schedule, its lateness and the samples'
  // durations are counted on its steady time (the program's clock, which a test moves, so a late
  // iteration is one it made late).
  SamplingLoop(SamplingSources sources, SamplingHooks hooks, platform::host::Clock clock, SamplingTimings timings = {});
  // Stops the loop and its workers and waits for them; a reader still running is waited for.
  ~SamplingLoop();
  SamplingLoop(const SamplingLoop&) = delete;
  SamplingLoop& operator=(const SamplingLoop&) = delete;

  // Asks for a display refresh and an early pass, without waiting; dropped when 8 are pending.
  void refresh();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::core::system_resources
