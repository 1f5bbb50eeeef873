#include "platform/windows/system_resources/cpu_sampler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/log/log.h"
#include "base/text/decimal.h"
#include "platform/windows/api/registry_value.h"

namespace quillmere::platform::windows::system_resources {

namespace {

constexpr std::string_view kCpuTarget = "quillmere_platform::system_resources::cpu::windows";
constexpr std::string_view kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// The first build whose task manager reads "% Processor Time".
constexpr WindowsVersion kProcessorTimeFrom{26100, 3624};
constexpr std::chrono::milliseconds kShortestInterval{100};
constexpr std::chrono::milliseconds kLongestInterval{5000};

std::string hex8(std::uint32_t value) { return fmt::format("0x{:08x}", value); }
std::string two_decimals(double value) { return fmt::format("{:.2f}", value); }

std::string version_text(const std::optional<WindowsVersion>& version) {
  if (!version) return "None";
  return fmt::format("Some(({}, {}))", version->first, version->second);
}

}  // namespace

std::string_view cpu_counter_source_name(CpuCounterSource source) {
  return source == CpuCounterSource::ProcessorTime ? "ProcessorTime" : "ProcessorUtility";
}

std::string_view cpu_counter_path(CpuCounterSource source) {
  return source == CpuCounterSource::ProcessorTime ? "\\Processor Information(_Total)\\% Processor Time"
                                                   : "\\Processor Information(_Total)\\% Processor Utility";
}

std::optional<std::uint32_t> parse_build_number(std::string_view text) {
  return base::text::parse_unsigned_decimal<std::uint32_t>(text);
}

std::optional<WindowsVersion> read_windows_version(api::Registry& registry) {
  auto key = registry.open_key(api::RegistryRoot::LocalMachine, kVersionKey,
                               {.access = api::registry_access::kRead, .view = api::RegistryView::Key64});
  if (!key) return std::nullopt;
  const auto build_value = (*key)->query_value("CurrentBuildNumber");
  if (!build_value || (build_value->type != api::RegistryValueType::String &&
                       build_value->type != api::RegistryValueType::ExpandString)) {
    return std::nullopt;
  }
  auto build_text = api::decode_registry_utf16(build_value->data);
  // The stored text ends with its terminator; the number is what comes before it.
  if (const auto nul = build_text.find('\0'); nul != std::string::npos) build_text.resize(nul);
  const auto build = parse_build_number(build_text);
  if (!build) return std::nullopt;
  const auto ubr_value = (*key)->query_value("UBR");
  if (!ubr_value || ubr_value->type != api::RegistryValueType::Dword || ubr_value->data.size() != 4) {
    return std::nullopt;
  }
  const auto& d = ubr_value->data;
  const std::uint32_t ubr = static_cast<std::uint32_t>(d[0]) | (static_cast<std::uint32_t>(d[1]) << 8) |
                            (static_cast<std::uint32_t>(d[2]) << 16) | (static_cast<std::uint32_t>(d[3]) << 24);
  return WindowsVersion{*build, ubr};
}

CpuCounterSource choose_cpu_counter_source(const std::optional<WindowsVersion>& version) {
  return version && *version >= kProcessorTimeFrom ? CpuCounterSource::ProcessorTime
                                                   : CpuCounterSource::ProcessorUtility;
}

std::expected<CpuSystemTimes, error::PlatformError> read_system_cpu_times(api::SystemFigures& system) {
  if (system.active_processor_group_count() > 1) {
    return std::unexpected(error::make_platform_error(error::PlatformErrorCode::Unsupported,
                                                      "multiple processor groups require a group-aware CPU source"));
  }
  const auto times = system.system_times();
  const auto unavailable = [] {
    return std::unexpected(
        error::make_platform_error(error::PlatformErrorCode::OperationFailed, "cpu counters unavailable"));
  };
  if (!times || times->kernel < times->idle) return unavailable();
  const auto kernel_busy = times->kernel - times->idle;
  if (kernel_busy > std::numeric_limits<std::uint64_t>::max() - times->user) return unavailable();
  return CpuSystemTimes{.busy = kernel_busy + times->user, .idle = times->idle};
}

WindowsCpuSampler::WindowsCpuSampler(api::Registry& registry, api::PerformanceCounters& counters,
                                     api::SystemFigures& system, host::MonotonicClock now)
    : counters_(counters), system_(system), now_(std::move(now)) {
  const auto version = read_windows_version(registry);
  source_ = choose_cpu_counter_source(version);
  base::log::info(kCpuTarget, "cpu_source_selected",
                  {{"source", cpu_counter_source_name(source_)},
                   {"windows_version", version_text(version)},
                   {"policy", "task_manager_build"},
                   {"fallback", "GetSystemTimes"}});
  restart_window();
}

WindowsCpuSampler::~WindowsCpuSampler() { close_query(); }

void WindowsCpuSampler::restart_window() {
  window_started_at_ = now_();
  samples_ = 0;
  total_percent_ = 0;
  peak_percent_ = 0;
}

void WindowsCpuSampler::close_query() {
  if (counter_) counters_.close_query(counter_->query);
  counter_.reset();
}

void WindowsCpuSampler::record_failure(CpuSourceFailure failure) {
  if (last_failure_ != failure) {
    base::log::warn(kCpuTarget, "cpu_source_fallback",
                    {{"requested", cpu_counter_source_name(source_)},
                     {"source", "GetSystemTimes"},
                     {"stage", failure.stage},
                     {"code", hex8(failure.code)},
                     {"status", hex8(failure.status)},
                     {"retry_ms", std::chrono::duration_cast<std::chrono::milliseconds>(kCounterRetry).count()}});
  }
  last_failure_ = failure;
  logged_source_.reset();
  close_query();
  retry_at_ = now_() + kCounterRetry;
  restart_window();
}

std::expected<CpuSourceReading, error::PlatformError> WindowsCpuSampler::fall_back() {
  auto times = read_system_cpu_times(system_);
  if (!times) return std::unexpected(times.error());
  return CpuSourceReading{*times};
}

std::expected<CpuSourceReading, error::PlatformError> WindowsCpuSampler::sample() {
  if (!counter_) {
    if (retry_at_ && now_() < *retry_at_) return fall_back();
    const auto query = counters_.open_query();
    if (!query) {
      record_failure({"open", query.error(), 0});
      return fall_back();
    }
    const auto counter = counters_.add_english_counter(*query, cpu_counter_path(source_));
    if (!counter) {
      counters_.close_query(*query);
      record_failure({"add", counter.error(), 0});
      return fall_back();
    }
    counter_ = OpenQuery{.query = *query, .counter = *counter, .last_collected_at = std::nullopt};
    retry_at_.reset();
  }

  if (const auto status = counters_.collect(counter_->query); status != api::pdh_status::kSuccess) {
    record_failure({"collect", status, 0});
    return fall_back();
  }
  const auto collected_at = now_();
  const auto previous = std::exchange(counter_->last_collected_at, collected_at);
  // Two collections too close together give a noisy figure, too far apart an average that hides
  // what happened; either way the new collection only becomes the reference.
  const auto interval = previous ? std::chrono::duration_cast<std::chrono::milliseconds>(collected_at - *previous)
                                 : std::chrono::milliseconds(-1);
  if (!previous || interval < kShortestInterval || interval > kLongestInterval) {
    restart_window();
    return CpuSourceReading{platform::system_resources::CpuBaseline{}};
  }

  const auto formatted = counters_.formatted_double(counter_->counter);
  if (formatted.status != api::pdh_status::kSuccess || (formatted.counter_status != api::pdh_status::kValidData &&
                                                        formatted.counter_status != api::pdh_status::kNewData)) {
    record_failure({"format", formatted.status, formatted.counter_status});
    return fall_back();
  }
  if (!std::isfinite(formatted.value) || formatted.value < 0) {
    record_failure({"value", api::pdh_status::kInvalidData, formatted.counter_status});
    return fall_back();
  }
  // Adding zero turns a negative zero into zero, which the log would otherwise write as "-0.00".
  const double percent = std::min(formatted.value, 100.0) + 0.0;

  if (logged_source_ != source_) {
    base::log::info(kCpuTarget, "cpu_source_active",
                    {{"source", cpu_counter_source_name(source_)}, {"recovered", last_failure_.has_value()}});
    logged_source_ = source_;
  }
  last_failure_.reset();

  ++samples_;
  total_percent_ += percent;
  peak_percent_ = std::max(peak_percent_, percent);
  base::log::debug(kCpuTarget, "cpu_sample",
                   {{"source", cpu_counter_source_name(source_)}, {"percent", two_decimals(percent)}});
  const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(collected_at - window_started_at_);
  if (window >= kSummaryPeriod) {
    base::log::info(kCpuTarget, "cpu_sample_summary",
                    {{"source", cpu_counter_source_name(source_)},
                     {"window_ms", window.count()},
                     {"samples", samples_},
                     {"mean_percent", two_decimals(total_percent_ / static_cast<double>(samples_))},
                     {"peak_percent", two_decimals(peak_percent_)}});
    restart_window();
  }
  return CpuSourceReading{platform::system_resources::CpuPercent{
      .percent = percent, .interval_ms = static_cast<std::uint64_t>(interval.count())}};
}

void WindowsCpuSampler::reset() {
  if (counter_) counter_->last_collected_at.reset();
  restart_window();
}

}  // namespace quillmere::platform::windows::system_resources
