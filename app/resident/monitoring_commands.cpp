#include "app/resident/monitoring_commands.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "app/dispatch/command_error.h"
#include "app/resident/resident_state.h"
#include "core/shared/log/logger.h"
#include "desktop/plugins/autostart.h"
#include "platform/system_resources/resource_sources.h"

namespace quillmere::app::resident {

namespace resident_log = core::shared::log;
namespace resource_sources = platform::system_resources;

namespace {

constexpr std::string_view kReleaseTarget = "quillmere_lib::resident::memory_release";
constexpr std::string_view kAutostartTarget = "quillmere_lib::resident::autostart";

// One release at a time in the whole process; a second request is answered "busy" at once.
std::mutex& release_lock() {
  static std::mutex lock;
  return lock;
}

constexpr std::array<std::string_view, 5> kStatusLogNames{"Completed", "Cancelled", "Unsupported", "Failed", "Busy"};

std::string some(std::optional<std::uint64_t> value) { return value ? "Some(" + std::to_string(*value) + ")" : "None"; }

// The middle of three readings taken `pause` apart, or nothing when one of them failed.
std::optional<resource_sources::NativeMemorySnapshot> sample_memory_window(std::chrono::milliseconds pause,
                                                                           bool after) {
  std::vector<resource_sources::NativeMemorySnapshot> kept;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0 || after) std::this_thread::sleep_for(pause);
    auto reading = resource_sources::read_system_memory_counters(false);
    if (!reading) {
      resident_log::warn(kReleaseTarget, "memory_release_measurement_failed",
                         {{"code", std::string(platform::error::platform_error_code_name(reading.error().code))},
                          {"after", after ? "true" : "false"}});
      continue;
    }
    kept.push_back(*reading);
  }
  if (kept.size() != 3) return std::nullopt;
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.used_bytes < b.used_bytes; });
  resident_log::info(kReleaseTarget, "memory_release_sample_window",
                     {{"after", after ? "true" : "false"},
                      {"samples", "3"},
                      {"min_used_bytes", std::to_string(kept.front().used_bytes)},
                      {"max_used_bytes", std::to_string(kept.back().used_bytes)}});
  return kept[1];
}

MemoryReleaseResult run_memory_release() {
  std::unique_lock lock(release_lock(), std::try_to_lock);
  if (!lock.owns_lock()) {
    resident_log::info(kReleaseTarget, "memory_release_rejected reason=busy");
    return {1, MemoryReleaseStatus::busy, std::nullopt};
  }
  const auto started = std::chrono::steady_clock::now();
  resident_log::info(kReleaseTarget, "memory_release_started");
  MemoryReleaseResult result{1, MemoryReleaseStatus::failed, std::nullopt};
  const auto before = sample_memory_window(std::chrono::milliseconds(100), false);
  auto released = resource_sources::platform_release_memory({});
  if (!released) {
    const auto code = released.error().code;
    resident_log::warn(kReleaseTarget, "memory_release_native_failed",
                       {{"code", std::string(platform::error::platform_error_code_name(code))},
                        {"error", dispatch::bounded_error_text(released.error().diagnostic)}});
    result.status = code == platform::error::PlatformErrorCode::UserCancelled ? MemoryReleaseStatus::cancelled
                    : code == platform::error::PlatformErrorCode::Unsupported ? MemoryReleaseStatus::unsupported
                                                                              : MemoryReleaseStatus::failed;
  } else {
    const auto after = sample_memory_window(std::chrono::milliseconds(500), true);
    resident_log::info(kReleaseTarget, "memory_release_observed",
                       {{"before_used_bytes", some(before ? std::optional(before->used_bytes) : std::nullopt)},
                        {"after_used_bytes", some(after ? std::optional(after->used_bytes) : std::nullopt)}});
    result.status = MemoryReleaseStatus::completed;
    if (before && after) {
      result.observed_reduction_bytes =
          before->used_bytes > after->used_bytes ? before->used_bytes - after->used_bytes : 0;
    }
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  resident_log::info(kReleaseTarget, "memory_release_finished",
                     {{"status", std::string(kStatusLogNames.at(static_cast<std::size_t>(result.status)))},
                      {"elapsed_ms", std::to_string(elapsed.count())}});
  return result;
}

void refresh(const desktop::host::AppHandle& app) {
  if (auto state = app.state<ResidentState>()) (*state)->refresh();
}

}  // namespace

void register_resident_monitoring_commands(dispatch::CommandRegistry& registry) {
  registry.add(kMonitoringGetReading,
               [](dispatch::CommandCall& call, dispatch::NoArguments) -> dispatch::Outcome<ResidentReading> {
                 auto state = call.app().state<ResidentState>();
                 if (!state)
                   return dispatch::refused(
                       dispatch::command_error_from_failure_text(call.name(), "monitoring state unavailable"));
                 return (*state)->latest_reading();
               });
  registry.add(kMonitoringRefresh, [](dispatch::CommandCall& call, dispatch::NoArguments) { refresh(call.app()); });
  registry.add(kResidentGetCatalogue,
               [](dispatch::CommandCall& call, dispatch::NoArguments) -> dispatch::Outcome<ResidentReading> {
                 auto state = call.app().state<ResidentState>();
                 if (!state)
                   return dispatch::refused(
                       dispatch::command_error_from_failure_text(call.name(), "resource catalogue unavailable"));
                 (*state)->catalogue_demand.store(3);
                 (*state)->refresh();
                 return (*state)->latest_reading();
               });
  registry.add(
      kMonitoringQuitApplication,
      [](dispatch::CommandCall& call, QuitApplicationArguments args) -> dispatch::Outcome<ApplicationQuitStatus> {
        auto status = core::shared::processes::quit_application_by_identity(args.application_id);
        // Whatever came of it, the readings are taken again.
        refresh(call.app());
        if (!status)
          return dispatch::refused(dispatch::command_error_from_operation_error(call.name(), status.error()));
        return *status;
      });
  registry.add(kMonitoringReleaseMemory, [](dispatch::CommandCall& call, dispatch::NoArguments) {
    auto result = run_memory_release();
    refresh(call.app());
    return result;
  });
  registry.add(
      kResidentGetAutostart, [](dispatch::CommandCall& call, dispatch::NoArguments) -> dispatch::Outcome<bool> {
        auto autostart = call.app().state<desktop::plugins::Autostart>();
        if (!autostart) {
          resident_log::warn(
              "quillmere_lib::resident::diagnostics", "resident_operation_failed",
              {{"stage", "autostart_read"}, {"io_kind", "None"}, {"os_code", "None"}, {"error", autostart.error()}});
          return dispatch::refused(dispatch::command_error_from_failure_text(call.name(), "autostart_read"));
        }
        return (*autostart)->is_enabled();
      });
  registry.add(kResidentSetAutostart,
               [](dispatch::CommandCall& call, SetAutostartArguments args) -> dispatch::Outcome<void> {
                 const std::string stage = args.enabled ? "autostart_enable" : "autostart_disable";
                 auto autostart = call.app().state<desktop::plugins::Autostart>();
                 auto done = autostart ? (args.enabled ? (*autostart)->enable() : (*autostart)->disable())
                                       : std::expected<void, std::string>(std::unexpected(autostart.error()));
                 if (!done) {
                   resident_log::warn("quillmere_lib::resident::diagnostics", "resident_operation_failed",
                                      {{"stage", stage},
                                       {"io_kind", "None"},
                                       {"os_code", "None"},
                                       {"error", dispatch::bounded_error_text(done.error())}});
                   return dispatch::refused(dispatch::command_error_from_failure_text(call.name(), stage));
                 }
                 resident_log::info(kAutostartTarget, "resident_autostart_updated",
                                    {{"enabled", args.enabled ? "true" : "false"}});
                 return {};
               });
}

}  // namespace quillmere::app::resident
