#include "app/resident/memory_release.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "app/dispatch/command_error.h"
#include "app/events/desktop_events.h"
#include "app/product/windows.h"
#include "app/resident/preferences_store.h"
#include "app/resident/resident_state.h"
#include "base/json/codec.h"
#include "core/shared/log/logger.h"
#include "desktop/plugins/store.h"
#include "platform/system_resources/resource_sources.h"

namespace quillmere::app::resident {

namespace log = core::shared::log;
namespace sources = platform::system_resources;
namespace sr = core::system_resources;
using desktop::host::AppHandle;

namespace {

constexpr std::string_view kStoreName = "memory-release.json";
constexpr std::string_view kPreferencesTarget = "quillmere_lib::resident::memory_preferences";
constexpr std::string_view kReleaseTarget = "quillmere_lib::resident::memory_release";
constexpr std::string_view kMeasureTarget = "quillmere_core::system_resources::release";
constexpr std::string_view kAutomaticTarget = "quillmere_lib::resident::memory_automatic";
constexpr std::string_view kWindowTarget = "quillmere_lib::resident::memory_window";
constexpr std::string_view kUnreadable = "memory_preferences_unreadable";
constexpr auto kTickPeriod = std::chrono::seconds(5);

constexpr std::array<std::string_view, 5> kStatusLogNames{"Completed", "Cancelled", "Unsupported", "Failed", "Busy"};

std::string release_flag(bool value) { return value ? "true" : "false"; }
std::string some_figure(std::optional<std::uint64_t> value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

std::expected<std::shared_ptr<desktop::plugins::Store>, platform::error::PlatformError> open_release_store(
    const AppHandle& app) {
  return open_preferences_store(app, kStoreName);
}

std::expected<std::shared_ptr<MemoryReleaseState>, std::string> memory_release_state(const AppHandle& app) {
  auto state = app.state<MemoryReleaseState>();
  if (!state) return std::unexpected(std::string(kUnreadable));
  return *state;
}

// The middle of three readings taken `pause` apart, whole (its figures belong together), or
// nothing when one of them failed.
std::optional<sources::NativeMemorySnapshot> sample_memory_window(const platform::host::Clock& clock,
                                                                  std::chrono::milliseconds pause, bool after) {
  std::vector<sources::NativeMemorySnapshot> kept;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0 || after) (void)clock.pause(pause);
    auto reading = sources::read_system_memory_counters(false);
    if (!reading) {
      log::warn(kMeasureTarget, "memory_release_measurement_failed",
                {{"code", std::string(platform::error::platform_error_code_name(reading.error().code))},
                 {"after", release_flag(after)}});
      continue;
    }
    if (reading->total_bytes == 0) {
      log::warn(kMeasureTarget, "memory_release_measurement_failed reason=zero_capacity",
                {{"after", release_flag(after)}});
      continue;
    }
    kept.push_back(*reading);
  }
  if (kept.size() != 3) return std::nullopt;
  std::ranges::stable_sort(kept, {}, &sources::NativeMemorySnapshot::used_bytes);
  log::info(kMeasureTarget, "memory_release_sample_window",
            {{"after", release_flag(after)},
             {"samples", "3"},
             {"min_used_bytes", std::to_string(kept.front().used_bytes)},
             {"max_used_bytes", std::to_string(kept.back().used_bytes)}});
  return kept[1];
}

MemoryReleaseResult release_system_memory(const platform::host::Clock& clock, const sources::ReleasePolicy& policy) {
  const auto before = sample_memory_window(clock, std::chrono::milliseconds(100), false);
  auto released = sources::platform_release_memory(policy);
  if (!released) {
    const auto code = released.error().code;
    log::warn(kMeasureTarget, "memory_release_native_failed",
              {{"code", std::string(platform::error::platform_error_code_name(code))},
               {"error", dispatch::bounded_error_text(released.error().diagnostic)}});
    using platform::error::PlatformErrorCode;
    const auto status = code == PlatformErrorCode::UserCancelled ? MemoryReleaseStatus::cancelled
                        : code == PlatformErrorCode::Unsupported ? MemoryReleaseStatus::unsupported
                                                                 : MemoryReleaseStatus::failed;
    return {1, status, std::nullopt};
  }
  const auto after = sample_memory_window(clock, std::chrono::milliseconds(500), true);
  const auto figure = [](const auto& window, auto member) {
    return window ? std::optional<std::uint64_t>((*window).*member) : std::nullopt;
  };
  using Snapshot = sources::NativeMemorySnapshot;
  log::info(kMeasureTarget, "memory_release_observed",
            {{"before_used_bytes", some_figure(figure(before, &Snapshot::used_bytes))},
             {"after_used_bytes", some_figure(figure(after, &Snapshot::used_bytes))},
             {"before_free_bytes", some_figure(figure(before, &Snapshot::free_bytes))},
             {"after_free_bytes", some_figure(figure(after, &Snapshot::free_bytes))},
             {"before_swap_bytes", some_figure(figure(before, &Snapshot::swap_used_bytes))},
             {"after_swap_bytes", some_figure(figure(after, &Snapshot::swap_used_bytes))}});
  std::string delta = "None";
  if (before && after) {
    const auto grown = static_cast<__int128>(after->used_bytes) - static_cast<__int128>(before->used_bytes);
    delta = "Some(" + std::to_string(static_cast<long long>(grown)) + ")";
  }
  log::info(kMeasureTarget, "memory_release_comparison", {{"used_delta_bytes", delta}});
  return {1, MemoryReleaseStatus::completed,
          sr::observed_reduction(figure(before, &Snapshot::used_bytes), figure(after, &Snapshot::used_bytes))};
}

sr::WallTime wall_now(const platform::host::Clock& clock) {
  const auto since = clock.wall_now().time_since_epoch();
  if (since.count() < 0) return {};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  return {static_cast<std::uint64_t>(seconds.count()),
          static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
}

void automatic_tick(const AppHandle& app, MemoryReleaseState& state, sr::ReleaseSchedule& schedule) {
  const auto preferences = state.preferences();
  if (!sr::advance_release_schedule(schedule, wall_now(app.runtime().clock()), preferences, state.release_generation.load())) return;
  auto reading = sources::read_system_memory_counters(false);
  if (!automatic_sample_usable(reading)) return;
  if (!automatic_threshold_reached(*reading, preferences)) return;
  (void)run_memory_release(app, {true, preferences.revision});
}

// Every window hears of the saved record; a page that could not be told changes nothing saved.
void notify_memory_preferences(const AppHandle& app, const ReleasePreferences& saved) {
  const auto name = events::kMemoryReleasePreferences.name;
  auto encoded = base::json::encode_event_payload(name, saved);
  if (!encoded) return log_resident_operation_failed("memory_preferences_notify", encoded.error().message);
  if (auto sent = app.emit_text(name, events::lossless_or_replaced(std::move(encoded->payload))); !sent)
    log_resident_operation_failed("memory_preferences_notify", sent.error());
}

}  // namespace

bool automatic_threshold_reached(const sources::NativeMemorySnapshot& sample,
                                 const sr::ReleasePreferences& preferences) {
  const double used_percent = static_cast<double>(sample.used_bytes) * 100.0 / static_cast<double>(sample.total_bytes);
  if (static_cast<double>(preferences.threshold_percent) <= used_percent) return true;
  log::info(kAutomaticTarget, "memory_release_automatic_skipped reason=below_threshold",
            {{"used_percent", used_percent},
             {"threshold", preferences.threshold_percent},
             {"revision", preferences.revision}});
  return false;
}

bool automatic_sample_usable(
    const std::expected<sources::NativeMemorySnapshot, platform::error::PlatformError>& sample) {
  if (sample && sample->total_bytes != 0) return true;
  log::warn(kAutomaticTarget, "memory_release_automatic_skipped reason=sample_unavailable",
            {{"error", dispatch::bounded_error_text(sr::memory_sample_debug_text(sample))}});
  return false;
}

void MemoryReleaseState::start_automatic(AppHandle app) {
  automatic_ = std::thread([this, app = std::move(app)] {
    sr::ReleaseSchedule schedule;
    std::unique_lock lock(stop_lock_);
    while (!stopping_) {
      lock.unlock();
      automatic_tick(app, *this, schedule);
      lock.lock();
      stop_wake_.wait_for(lock, kTickPeriod, [this] { return stopping_; });
    }
  });
}

void MemoryReleaseState::stop_automatic() {
  {
    std::lock_guard lock(stop_lock_);
    stopping_ = true;
  }
  stop_wake_.notify_all();
  // Asked from the automatic thread itself, it only tells it to end; the
  // program's stop, on another thread, joins it.
  if (automatic_.joinable() && automatic_.get_id() != std::this_thread::get_id()) automatic_.join();
}

void load_memory_release_preferences(const AppHandle& app) {
  ReleasePreferences preferences;
  bool readable = false;
  if (auto store = open_release_store(app); !store) {
    log_resident_operation_failed("memory_preferences_load", store.error());
  } else if (auto value = (*store)->get(std::string(kPreferencesMember)); !value) {
    readable = true;
  } else if (auto decoded = base::json::read_value<ReleasePreferences>(*value); !decoded) {
    log_resident_operation_failed("memory_preferences_decode", decoded.error().message);
  } else if (auto invalid = sr::validate_release_preferences(*decoded)) {
    log_resident_invalid_state(*invalid);
  } else {
    preferences = std::move(*decoded);
    readable = true;
  }
  if (readable) {
    log::info(kPreferencesTarget, "memory_release_preferences_loaded",
              {{"platform", "linux"},
               {"revision", std::to_string(preferences.revision)},
               {"automatic", release_flag(preferences.automatic)},
               {"interval_minutes", std::to_string(preferences.interval_minutes)},
               {"threshold_percent", std::to_string(preferences.threshold_percent)},
               {"skip_foreground", release_flag(preferences.skip_foreground)},
               {"exclusions", std::to_string(preferences.exclusions.size())}});
  }
  auto state = std::make_shared<MemoryReleaseState>(std::move(preferences), readable);
  auto handle = app;
  handle.manage(state);
  state->start_automatic(app);
}

std::expected<ReleasePreferences, std::string> memory_release_preferences(const AppHandle& app) {
  auto state = memory_release_state(app);
  if (!state || !(*state)->readable()) {
    log_resident_invalid_state(kUnreadable);
    return std::unexpected(std::string(kUnreadable));
  }
  return (*state)->preferences();
}

std::expected<ReleasePreferences, std::string> save_memory_release_preferences(const AppHandle& app,
                                                                               ReleasePreferences request) {
  if (auto invalid = sr::validate_release_preferences(request)) {
    log_resident_invalid_state(*invalid);
    return std::unexpected(std::string(*invalid));
  }
  auto found = memory_release_state(app);
  if (!found || !(*found)->readable()) {
    log_resident_invalid_state(kUnreadable);
    return std::unexpected(std::string(kUnreadable));
  }
  auto& state = **found;
  std::vector<ExcludedApplication> added;
  std::vector<ExcludedApplication> removed;
  {
    // Held through the file write, so saves come one after another and no reader sees a record
    // that is not on disk.
    std::lock_guard lock(state.preferences_lock_);
    const auto stored = state.preferences_.revision;
    const auto refuse = [](std::string_view text) -> std::expected<ReleasePreferences, std::string> {
      log_resident_invalid_state(text);
      return std::unexpected(std::string(text));
    };
    if (request.revision != stored) return refuse("memory_preferences_conflict");
    if (stored == std::numeric_limits<std::uint64_t>::max()) return refuse("memory_preferences_revision");
    request.revision = stored + 1;
    auto store = open_release_store(app);
    if (!store) {
      log_resident_operation_failed("memory_preferences_open", store.error());
      return std::unexpected(std::string("memory_preferences_open"));
    }
    auto encoded = base::json::to_value(request);
    if (!encoded) {
      log_resident_operation_failed("memory_preferences_encode", encoded.error().message);
      return std::unexpected(std::string("memory_preferences_encode"));
    }
    if (auto saved = replace_stored_preferences(**store, *encoded); !saved) {
      log_resident_operation_failed("memory_preferences_save", saved.error());
      return std::unexpected(std::string("memory_preferences_save"));
    }
    added = sr::exclusions_missing_from(request.exclusions, state.preferences_.exclusions);
    removed = sr::exclusions_missing_from(state.preferences_.exclusions, request.exclusions);
    state.preferences_ = request;
  }
  for (const auto& [list, line] :
       {std::pair{&added, "memory_release_exclusion_added"}, std::pair{&removed, "memory_release_exclusion_removed"}}) {
    for (const auto& entry : *list) {
      log::info(
          kPreferencesTarget, line,
          {{"name", dispatch::bounded_error_text(entry.name)}, {"path", dispatch::bounded_error_text(entry.path)}});
    }
  }
  log::info(kPreferencesTarget, "memory_release_preferences_saved",
            {{"revision", std::to_string(request.revision)},
             {"automatic", release_flag(request.automatic)},
             {"interval_minutes", std::to_string(request.interval_minutes)},
             {"threshold_percent", std::to_string(request.threshold_percent)},
             {"skip_foreground", release_flag(request.skip_foreground)},
             {"exclusions", std::to_string(request.exclusions.size())}});
  notify_memory_preferences(app, request);
  return request;
}

MemoryReleaseResult run_memory_release(const AppHandle& app, ReleaseSource source) {
  auto state = memory_release_state(app);
  std::unique_lock<std::mutex> lock;
  if (state) {
    lock = std::unique_lock((*state)->release_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
      log::info(kReleaseTarget, "memory_release_rejected reason=busy");
      return {1, MemoryReleaseStatus::busy, std::nullopt};
    }
  }
  const platform::host::Clock& clock = app.runtime().clock();
  const auto started = clock.now();
  log::info(kReleaseTarget, "memory_release_started");
  MemoryReleaseResult result{1, MemoryReleaseStatus::failed, std::nullopt};
  auto preferences = memory_release_preferences(app);
  if (!state || !preferences) {
    // The status says it: failed, nothing trimmed.
  } else if (source.automatic && (!preferences->automatic || preferences->revision != source.revision)) {
    log::info(kReleaseTarget, "memory_release_automatic_skipped reason=settings_changed");
    result.status = MemoryReleaseStatus::cancelled;
  } else {
    sources::ReleasePolicy policy;
    for (const auto& entry : preferences->exclusions) policy.exclusions.push_back(entry.path);
    // A release asked for by hand never spares the application in front.
    policy.skip_foreground = source.automatic && preferences->skip_foreground;
    log::info(kReleaseTarget, "memory_release_policy",
              {{"source", source.automatic ? "automatic" : "manual"},
               {"revision", std::to_string(preferences->revision)},
               {"exclusions", std::to_string(policy.exclusions.size())},
               {"skip_foreground", release_flag(policy.skip_foreground)}});
    result = release_system_memory(clock, policy);
    (*state)->release_generation.fetch_add(1);
  }
  const auto elapsed = std::chrono::milliseconds(clock.elapsed_ms(started));
  log::info(kReleaseTarget, "memory_release_finished",
            {{"status", std::string(kStatusLogNames.at(static_cast<std::size_t>(result.status)))},
             {"elapsed_ms", std::to_string(elapsed.count())}});
  return result;
}

std::expected<std::vector<ExcludedApplication>, std::string> list_running_applications() {
  auto snapshot = sources::read_system_memory_counters(true);
  if (!snapshot) return std::unexpected(snapshot.error().diagnostic);
  return sr::running_applications(snapshot->processes.value_or(std::vector<sources::ProcessMemory>{}));
}

std::expected<void, std::string> open_memory_settings_window(const AppHandle& app) {
  auto state = memory_release_state(app);
  if (!state) return std::unexpected(state.error());
  std::lock_guard lock((*state)->window_lock);
  if (auto window = app.window(product::kMemorySettingsWindow)) {
    window->update([](desktop::host::Window::State& shown) {
      shown.minimized = false;
      shown.visible = true;
      shown.focused = true;
    });
  } else {
    desktop::config::WindowDefinition definition;
    definition.label = std::string(product::kMemorySettingsWindow);
    definition.url = "memory-settings.html";
    definition.title = "Quillmere";
    definition.width = 520;
    definition.height = 540;
    definition.min_width = 420;
    definition.min_height = 400;
    if (auto created = app.create_window(definition); !created) return std::unexpected(created.error());
  }
  log::info(kWindowTarget, "memory_release_settings_open_requested");
  return {};
}

void register_memory_release_commands(dispatch::CommandRegistry& registry) {
  registry.add(
      kMonitoringReleaseMemory,
      [](dispatch::CommandCall& call, dispatch::NoArguments) {
        auto result = run_memory_release(call.app());
        // Whatever came of it, busy included, the readings are taken again.
        if (auto state = call.app().state<ResidentState>()) (*state)->refresh();
        return result;
      },
      [](dispatch::CommandCall& call, const desktop::runtime::JoinError&) {
        dispatch::settle<MemoryReleaseResult>(call, MemoryReleaseResult{});
      });
  registry.add(kMemoryReleaseSupported, [](dispatch::CommandCall&, dispatch::NoArguments) {
    return sources::platform_memory_release_supported();
  });
  registry.add(
      kMemoryReleaseApplications,
      [](dispatch::CommandCall& call, dispatch::NoArguments) -> dispatch::Outcome<std::vector<ExcludedApplication>> {
        auto list = list_running_applications();
        if (!list) return dispatch::refused(dispatch::command_error_from_failure_text(call.name(), list.error()));
        return *list;
      });
  registry.add(
      kMemoryReleasePreferences,
      [](dispatch::CommandCall& call, dispatch::NoArguments) -> dispatch::Outcome<ReleasePreferences> {
        auto preferences = memory_release_preferences(call.app());
        if (!preferences)
          return dispatch::refused(dispatch::command_error_from_failure_text(call.name(), preferences.error()));
        return *preferences;
      });
  registry.add(kMemoryReleaseSavePreferences,
               [](dispatch::CommandCall& call, SavePreferencesArguments args) -> dispatch::Outcome<ReleasePreferences> {
                 auto saved = save_memory_release_preferences(call.app(), std::move(args.preferences));
                 if (!saved)
                   return dispatch::refused(dispatch::command_error_from_failure_text(call.name(), saved.error()));
                 return *saved;
               });
  registry.add(kMemoryReleaseOpenSettings,
               [](dispatch::CommandCall& call, dispatch::NoArguments) -> dispatch::Outcome<void> {
                 if (auto opened = open_memory_settings_window(call.app()); !opened)
                   return dispatch::refused(dispatch::command_error_from_failure_text(call.name(), opened.error()));
                 return {};
               });
}

}  // namespace quillmere::app::resident
