#pragma once

// The processor reading on Windows. The sampler reads one processor counter, chosen once by the
// Windows build (newer builds count the way the system's own task manager does with "% Processor
// Time"; older ones only agree with it through "% Processor Utility"), and pairs two collections
// into a percentage itself. Whenever the counter fails it answers from the cumulative system
// times instead, logs the failure once, and tries the counter again after 30 seconds.
// One sampler belongs to one worker thread; nothing here is locked.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/system_resources/resource_sources.h"
#include "platform/host/monotonic_clock.h"
#include "platform/windows/api/registry.h"
#include "platform/windows/api/resource_counters.h"

namespace quillmere::platform::windows::system_resources {

using platform::system_resources::CpuSourceReading;
using platform::system_resources::CpuSystemTimes;

enum class CpuCounterSource : std::uint8_t { ProcessorUtility, ProcessorTime };

// "ProcessorUtility", "ProcessorTime".
[[nodiscard]] std::string_view cpu_counter_source_name(CpuCounterSource source);
[[nodiscard]] std::string_view cpu_counter_path(CpuCounterSource source);

// (build, update build revision).
using WindowsVersion = std::pair<std::uint32_t, std::uint32_t>;

// Digits only, one leading "+" allowed, within 32 bits.
[[nodiscard]] std::optional<std::uint32_t> parse_build_number(std::string_view text);
// The version in the registry; nothing when the key, either value or the build's parse fails.
[[nodiscard]] std::optional<WindowsVersion> read_windows_version(api::Registry& registry);
[[nodiscard]] CpuCounterSource choose_cpu_counter_source(const std::optional<WindowsVersion>& version);

inline constexpr std::chrono::seconds kCounterRetry{30};
inline constexpr std::chrono::seconds kSummaryPeriod{60};

struct CpuSourceFailure {
  std::string_view stage;  // "open", "add", "collect", "format", "value"
  std::uint32_t code = 0;
  std::uint32_t status = 0;
  friend bool operator==(const CpuSourceFailure&, const CpuSourceFailure&) = default;
};

// Busy and idle time from the system; "multiple processor groups require a group-aware CPU
// source" (Unsupported), "cpu counters unavailable" (OperationFailed).
std::expected<CpuSystemTimes, error::PlatformError> read_system_cpu_times(api::SystemFigures& system);

class WindowsCpuSampler {
 public:
  // Chooses the counter by the registry's Windows version and logs the choice; opens nothing. Its
  // sampling window is timed on `now` (the steady part of the program's clock).
  WindowsCpuSampler(api::Registry& registry, api::PerformanceCounters& counters, api::SystemFigures& system,
                    host::MonotonicClock now);
  ~WindowsCpuSampler();
  WindowsCpuSampler(const WindowsCpuSampler&) = delete;
  WindowsCpuSampler& operator=(const WindowsCpuSampler&) = delete;

  // A percentage over the time since the previous sample, a baseline for the next one, or the
  // system times when the counter cannot be read (then its error is the only failure).
  std::expected<CpuSourceReading, error::PlatformError> sample();
  // The next sample starts afresh (a baseline); a failure and its retry time are kept.
  void reset();

  [[nodiscard]] CpuCounterSource source() const { return source_; }

 private:
  struct OpenQuery {
    api::PdhHandle query = 0;
    api::PdhHandle counter = 0;
    std::optional<host::MonotonicTime> last_collected_at;
  };

  std::expected<CpuSourceReading, error::PlatformError> fall_back();
  void record_failure(CpuSourceFailure failure);
  void close_query();
  void restart_window();

  api::PerformanceCounters& counters_;
  api::SystemFigures& system_;
  host::MonotonicClock now_;
  CpuCounterSource source_;
  std::optional<CpuCounterSource> logged_source_;
  std::optional<OpenQuery> counter_;
  std::optional<host::MonotonicTime> retry_at_;
  std::optional<CpuSourceFailure> last_failure_;
  host::MonotonicTime window_started_at_;
  std::uint64_t samples_ = 0;
  double total_percent_ = 0;
  double peak_percent_ = 0;
};

}  // namespace quillmere::platform::windows::system_resources
