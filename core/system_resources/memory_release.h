#pragma once

// Memory release: the user's preferences for it (checked before they are kept), the schedule
// of automatic releases, the figure a release reports, and the list of running applications
// the user can exclude from it.
//
// Rules this platform decides: an exclusion names an executable by its absolute path, and
// paths are compared byte for byte (two spellings of one file are two entries, and case
// matters, as it does for the file system).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "platform/system_resources/resource_sources.h"

namespace quillmere::core::system_resources {

inline constexpr std::size_t kMaxReleaseExclusions = 200;
inline constexpr std::size_t kMaxExclusionNameBytes = 512;
inline constexpr std::size_t kMaxExclusionPathBytes = 4096;
inline constexpr std::uint32_t kReleaseIntervals[] = {3, 5, 15, 30, 60, 120};
inline constexpr std::uint8_t kReleaseThresholds[] = {0, 70, 80, 90};

struct ExcludedApplication {
  std::string name;
  std::string path;
  bool operator==(const ExcludedApplication&) const = default;
};

struct ReleasePreferences {
  std::uint32_t schema_version = 1;
  std::uint64_t revision = 0;
  bool automatic = false;
  std::uint32_t interval_minutes = 15;
  std::uint8_t threshold_percent = 80;
  bool skip_foreground = true;
  std::vector<ExcludedApplication> exclusions;
  bool operator==(const ReleasePreferences&) const = default;
};

// Nothing, or "invalid_memory_release_preferences" / "invalid_memory_release_exclusion". Looks
// nothing up on disk.
std::optional<std::string_view> validate_release_preferences(const ReleasePreferences& preferences);

// The entries of `now` absent from `before` (same name and path), in `now`'s order.
std::vector<ExcludedApplication> exclusions_missing_from(const std::vector<ExcludedApplication>& now,
                                                         const std::vector<ExcludedApplication>& before);

// Wall-clock time since the Unix epoch; before the epoch counts as zero.
struct WallTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  auto operator<=>(const WallTime&) const = default;
};
// `time` plus whole seconds, held at the largest value instead of wrapping.
WallTime add_seconds(WallTime time, std::uint64_t seconds);

// The automatic release thread's own schedule. It re-arms (due a full interval later) whenever
// the preferences change, any release ran, the clock went back or jumped more than 30 s ahead
// (sleep, hibernation, a clock change), and while automatic release is off.
struct ReleaseSchedule {
  bool armed = false;
  std::uint64_t armed_revision = 0;
  std::uint64_t armed_generation = 0;
  WallTime due;
  std::optional<WallTime> last_tick;
};

// Moves the schedule to `now` and answers whether a release is due now.
bool advance_release_schedule(ReleaseSchedule& schedule, WallTime now, const ReleasePreferences& preferences,
                              std::uint64_t release_generation);

// The reduction of used memory between two measurement windows: 0 when use grew, nothing when
// either window is missing.
std::optional<std::uint64_t> observed_reduction(const std::optional<std::uint64_t>& before_used,
                                                const std::optional<std::uint64_t>& after_used);

// One memory sample as the log shows it, on one line: "Ok(NativeMemorySnapshot { total_bytes: 0, ...,
// processes: [ProcessMemory { pid: 7, name: \"a\", executable: Some(\"/usr/bin/a\"), resident_bytes: 4 }] })"
// or "Err(PlatformError { ... })". A snapshot read without its processes lists none. Not bounded.
std::string memory_sample_debug_text(
    const std::expected<platform::system_resources::NativeMemorySnapshot, platform::error::PlatformError>& sample);

// The running applications, one per executable path (the first process wins), without processes
// lacking a path or a name, ordered by lower-cased name and then path.
std::vector<ExcludedApplication> running_applications(
    const std::vector<platform::system_resources::ProcessMemory>& processes);

}  // namespace quillmere::core::system_resources

namespace quillmere::base::json {

template <>
struct Record<quillmere::core::system_resources::ExcludedApplication> {
  using T = quillmere::core::system_resources::ExcludedApplication;
  static constexpr std::string_view name = "ExcludedApplication";
  static constexpr auto fields = field_list(field("name", &T::name), field("path", &T::path));
};
template <>
struct Record<quillmere::core::system_resources::ReleasePreferences> {
  using T = quillmere::core::system_resources::ReleasePreferences;
  static constexpr std::string_view name = "ReleasePreferences";
  static constexpr auto fields = field_list(field("schemaVersion", &T::schema_version),
                                            field("revision", &T::revision),
                                            field("automatic", &T::automatic),
                                            field("intervalMinutes", &T::interval_minutes),
                                            field("thresholdPercent", &T::threshold_percent),
                                            field("skipForeground", &T::skip_foreground),
                                            field("exclusions", &T::exclusions));
};

}  // namespace quillmere::base::json
