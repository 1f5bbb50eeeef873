#include "core/system_resources/memory_release.h"

#include <algorithm>
#include <limits>
#include <ranges>
#include <set>

#include "base/log/log.h"
#include "base/text/utf8_text.h"
#include "platform/windows/path/windows_path.h"

namespace quillmere::core::system_resources {

namespace {

constexpr std::string_view kInvalidPreferences = "invalid_memory_release_preferences";
constexpr std::string_view kInvalidExclusion = "invalid_memory_release_exclusion";

bool has_control_character(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t code = 0;
    const auto length = base::text::decode_utf8_at(text, at, code);
    if (code < 32 || (code >= 127 && code <= 159)) return true;
    at += std::max<std::size_t>(length, 1);
  }
  return false;
}

bool blank(std::string_view text) {
  // White space as Unicode counts it among what a name may hold: ASCII, NEL, no-break and
  // the spaces of U+2000–U+200A, the separators and the ideographic space.
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t code = 0;
    const auto length = base::text::decode_utf8_at(text, at, code);
    const bool space = code == ' ' || (code >= '\t' && code <= '\r') || code == 0x85 || code == 0xA0 ||
                       code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 ||
                       code == 0x202F || code == 0x205F || code == 0x3000;
    if (!space) return false;
    at += std::max<std::size_t>(length, 1);
  }
  return true;
}

bool valid_exclusion_path(std::string_view path) {
  return path.size() >= 2 && path.size() <= kMaxExclusionPathBytes && path.front() == '/' &&
         path.find('\0') == std::string_view::npos && base::text::is_valid_utf8(path) && !has_control_character(path);
}

}  // namespace

std::optional<std::string_view> validate_release_preferences(const ReleasePreferences& preferences) {
  if (preferences.schema_version != 1 ||
      std::ranges::find(kReleaseIntervals, preferences.interval_minutes) == std::end(kReleaseIntervals) ||
      std::ranges::find(kReleaseThresholds, preferences.threshold_percent) == std::end(kReleaseThresholds) ||
      preferences.exclusions.size() > kMaxReleaseExclusions) {
    return kInvalidPreferences;
  }
  std::set<std::string_view> seen;
  for (const auto& entry : preferences.exclusions) {
    if (blank(entry.name) || entry.name.size() > kMaxExclusionNameBytes || has_control_character(entry.name) ||
        !valid_exclusion_path(entry.path) || !seen.insert(entry.path).second) {
      return kInvalidExclusion;
    }
  }
  return std::nullopt;
}

std::vector<ExcludedApplication> exclusions_missing_from(const std::vector<ExcludedApplication>& now,
                                                         const std::vector<ExcludedApplication>& before) {
  std::vector<ExcludedApplication> missing;
  for (const auto& entry : now) {
    if (std::ranges::find(before, entry) == before.end()) missing.push_back(entry);
  }
  return missing;
}

WallTime add_seconds(WallTime time, std::uint64_t seconds) {
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  if (time.seconds > most - seconds) return {most, 999'999'999};
  return {time.seconds + seconds, time.nanos};
}

bool advance_release_schedule(ReleaseSchedule& schedule, WallTime now, const ReleasePreferences& preferences,
                              std::uint64_t release_generation) {
  bool rearm = !schedule.last_tick || now < *schedule.last_tick;
  if (!rearm) {
    const bool gap = now > add_seconds(*schedule.last_tick, 30);
    rearm = gap || !preferences.automatic || !schedule.armed || preferences.revision != schedule.armed_revision ||
            release_generation != schedule.armed_generation;
  }
  schedule.last_tick = now;
  const auto interval = static_cast<std::uint64_t>(preferences.interval_minutes) * 60;
  if (rearm) {
    schedule.armed = true;
    schedule.armed_revision = preferences.revision;
    schedule.armed_generation = release_generation;
    schedule.due = add_seconds(now, interval);
    return false;
  }
  if (now < schedule.due) return false;
  schedule.due = add_seconds(now, interval);
  return true;
}

std::optional<std::uint64_t> observed_reduction(const std::optional<std::uint64_t>& before_used,
                                                const std::optional<std::uint64_t>& after_used) {
  if (!before_used || !after_used) return std::nullopt;
  return *before_used > *after_used ? *before_used - *after_used : 0;
}

std::vector<ExcludedApplication> running_applications(
    const std::vector<platform::system_resources::ProcessMemory>& processes) {
  struct Entry {
    std::string key;
    ExcludedApplication application;
  };
  std::vector<Entry> entries;
  std::set<std::string> seen;
  for (const auto& process : processes) {
    if (!process.executable || process.name.empty()) continue;
    auto path = base::text::lossy_utf8(process.executable->native());
    if (!seen.insert(process.executable->native()).second) continue;
    entries.push_back({platform::windows::path::unicode_lower(process.name), {process.name, std::move(path)}});
  }
  std::ranges::sort(entries, [](const Entry& a, const Entry& b) {
    return std::tie(a.key, a.application.path) < std::tie(b.key, b.application.path);
  });
  std::vector<ExcludedApplication> list;
  list.reserve(entries.size());
  for (auto& entry : entries) list.push_back(std::move(entry.application));
  return list;
}

namespace {

std::string process_debug_text(const platform::system_resources::ProcessMemory& process) {
  const std::string executable =
      process.executable ? "Some(" + base::log::debug_quoted(base::text::lossy_utf8(process.executable->native())) + ")"
                         : std::string("None");
  return "ProcessMemory { pid: " + std::to_string(process.pid) + ", name: " + base::log::debug_quoted(process.name) +
         ", executable: " + executable + ", resident_bytes: " + std::to_string(process.resident_bytes) + " }";
}

}  // namespace

std::string memory_sample_debug_text(
    const std::expected<platform::system_resources::NativeMemorySnapshot, platform::error::PlatformError>& sample) {
  if (!sample) {
    const auto& error = sample.error();
    return "Err(PlatformError { diagnostic: " + base::log::debug_quoted(error.diagnostic) +
           ", mutation_state: " + std::string(platform::error::mutation_state_name(error.mutation_state)) +
           ", code: " + std::string(platform::error::platform_error_code_name(error.code)) + " })";
  }
  std::string processes = "[";
  if (sample->processes) {
    for (const auto& process : *sample->processes) {
      if (processes.size() > 1) processes.append(", ");
      processes.append(process_debug_text(process));
    }
  }
  processes.push_back(']');
  return "Ok(NativeMemorySnapshot { total_bytes: " + std::to_string(sample->total_bytes) +
         ", used_bytes: " + std::to_string(sample->used_bytes) + ", free_bytes: " + std::to_string(sample->free_bytes) +
         ", swap_used_bytes: " + std::to_string(sample->swap_used_bytes) + ", processes: " + processes + " })";
}

}  // namespace quillmere::core::system_resources
