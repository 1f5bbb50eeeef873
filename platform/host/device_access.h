#pragma once

// Whether a device serves several reads at once or pays for each seek. The
// flag a disk reports of itself is often wrong (a virtual disk calls itself
// rotational while the storage behind it serves many readers), so a scan asks
// the device itself: a short timed probe of directory and file reads inside
// the scan's own root, one reader against several.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/host/monotonic_clock.h"

namespace quillmere::platform::host {

// What the probe measured: reads finished by one reader in its time, and by
// `readers` readers together in theirs, each over its own sample of entries.
struct DeviceProbeTimings {
  std::uint64_t serial_reads = 0;
  std::uint64_t serial_ns = 0;
  std::uint64_t concurrent_reads = 0;
  std::uint64_t concurrent_ns = 0;
  std::uint64_t readers = 0;
};

enum class DeviceAccess : std::uint8_t {
  Concurrent,  // more readers finish more reads: walk and read in parallel
  SeekBound,   // more readers finish no more reads: keep the narrow plan
};

struct DeviceAccessVerdict {
  DeviceAccess access = DeviceAccess::SeekBound;
  // "cached" (the sample was served from memory), "seek_free" (reads too quick
  // for a moving head), "concurrent_gain" or "no_concurrent_gain".
  std::string_view reason;
  // Reads in memory say nothing of the device: such a verdict holds for this
  // scan only and the device is probed again next time.
  bool lasting = false;
  std::uint64_t serial_reads_per_second = 0;
  std::uint64_t concurrent_reads_per_second = 0;
  DeviceProbeTimings timings;
};

// One read of the sample below this mean is served from memory, not the device.
inline constexpr std::uint64_t kCachedProbeReadNs = 40'000;
// One read past the cache below this mean never waited for a head to move: a
// disk that seeks takes milliseconds per scattered read. A device that fast
// (a virtual disk on solid storage, which may call itself rotational) is not
// made to read one file at a time because four readers gained it little.
inline constexpr std::uint64_t kSeekFreeProbeReadNs = 500'000;
// Several readers must finish this many times the reads of one (in tenths)
// for the device to count as serving them at once.
inline constexpr std::uint64_t kConcurrentGainTenths = 15;

// Each side must finish this many reads for its rate to mean anything: a root
// of a few entries gives no verdict, and another root of the volume is asked.
inline constexpr std::uint64_t kMinimumProbeReads = 12;

// Judges measured timings; none when either side finished fewer than the
// minimum of reads (a root too small to sample), but for one reader served from
// memory, which is "cached" whatever the other side read.
[[nodiscard]] std::optional<DeviceAccessVerdict> judge_device_probe(const DeviceProbeTimings& timings) noexcept;

// Probes the device holding `root` by reading inside it (never writing),
// usually in well under a second: a breadth-first sample of up to 160 entries,
// then one reader and four readers in turn, 80 ms each, or longer until a side
// has read the minimum, at most 400 ms (the one alone when memory answers it; a
// second round when the first shows no gain). Files are read past the page
// cache. None when the root cannot be opened or holds too little to sample.
// The sample and the phases are timed on `now`.
[[nodiscard]] std::optional<DeviceAccessVerdict> probe_device_access(const std::filesystem::path& root,
                                                                     const MonotonicClock& now);

// Lasting verdicts kept per device for as long as the object lives, answered
// again without reading; the program keeps one for its whole session, on its clock.
class DeviceAccessMemory {
 public:
  // `now`: the clock the probes' samples and phases are timed on, and their reads measured by.
  explicit DeviceAccessMemory(MonotonicClock now) : now_(std::move(now)) {}
  [[nodiscard]] std::optional<DeviceAccessVerdict> probe(const std::filesystem::path& root);

 private:
  MonotonicClock now_;
  std::mutex mutex_;
  std::map<std::uint64_t, DeviceAccessVerdict> kept_;
};

// How a scan asks; tests answer with fixed verdicts.
using DeviceAccessProber = std::function<std::optional<DeviceAccessVerdict>(const std::filesystem::path& root)>;

[[nodiscard]] std::string_view device_access_label(DeviceAccess access) noexcept;

}  // namespace quillmere::platform::host
