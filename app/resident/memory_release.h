#pragma once

// Memory release in the running program: the preferences kept in "memory-release.json" and
// their shared state, the measured single-flight release run, the automatic release thread, the
// settings window, and the commands that reach them.
//
// This platform has no way to trim other programs' working sets, so the run answers
// "unsupported" after its measurement; the preferences, the schedule and the page still work as
// they would elsewhere.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/dispatch/dispatcher.h"
#include "core/system_resources/memory_release.h"
#include "desktop/host/app.h"

namespace quillmere::app::resident {

using core::system_resources::ExcludedApplication;
using core::system_resources::ReleasePreferences;

enum class MemoryReleaseStatus : std::uint8_t { completed, cancelled, unsupported, failed, busy };

struct MemoryReleaseResult {
  std::uint32_t schema_version = 1;
  MemoryReleaseStatus status = MemoryReleaseStatus::failed;
  std::optional<std::uint64_t> observed_reduction_bytes;
};

// Shared by the commands and the automatic release thread from start-up to the end of the
// process. The file is read once: while it was unreadable at start, reading and saving are
// refused and the defaults (automatic release off) stay in force.
class MemoryReleaseState {
 public:
  MemoryReleaseState(ReleasePreferences preferences, bool readable)
      : preferences_(std::move(preferences)), readable_(readable) {}
  ~MemoryReleaseState() { stop_automatic(); }

  bool readable() const { return readable_; }
  ReleasePreferences preferences() const {
    std::lock_guard lock(preferences_lock_);
    return preferences_;
  }

  std::atomic<std::uint64_t> release_generation{0};
  std::mutex window_lock;
  // One release at a time, by hand or automatic: tried, never waited for.
  std::mutex release_lock;

  void start_automatic(desktop::host::AppHandle app);
  void stop_automatic();

 private:
  friend std::expected<ReleasePreferences, std::string> save_memory_release_preferences(
      const desktop::host::AppHandle& app, ReleasePreferences request);

  mutable std::mutex preferences_lock_;
  ReleasePreferences preferences_;
  const bool readable_;
  std::mutex stop_lock_;
  std::condition_variable stop_wake_;
  bool stopping_ = false;
  std::thread automatic_;
};

// Reads the preferences file, registers the state and starts the automatic release thread.
// Never fails: a broken file leaves the defaults in force and is logged.
void load_memory_release_preferences(const desktop::host::AppHandle& app);

// A copy of the current record, or "memory_preferences_unreadable".
std::expected<ReleasePreferences, std::string> memory_release_preferences(const desktop::host::AppHandle& app);

// Validates, checks the revision, writes the file and replaces the record; answers the saved
// record with its new revision and announces it as "memory-release-preferences".
std::expected<ReleasePreferences, std::string> save_memory_release_preferences(const desktop::host::AppHandle& app,
                                                                               ReleasePreferences request);

struct ReleaseSource {
  bool automatic = false;
  std::uint64_t revision = 0;  // the preferences an automatic run decided on
};
// One release at a time in the whole process; a second request is answered "busy" at once.
MemoryReleaseResult run_memory_release(const desktop::host::AppHandle& app, ReleaseSource source = {});

// Whether the automatic release can judge its threshold by `sample` (a reading with a capacity);
// when not, logs the skip with the sample as it was read.
bool automatic_sample_usable(
    const std::expected<platform::system_resources::NativeMemorySnapshot, platform::error::PlatformError>& sample);

// Whether memory use in `sample` (a usable one) is at or above the preferences' threshold; when
// below, logs the skip with the figure as computed.
bool automatic_threshold_reached(const platform::system_resources::NativeMemorySnapshot& sample,
                                 const core::system_resources::ReleasePreferences& preferences);

// The running applications the user can pick exclusions from.
std::expected<std::vector<ExcludedApplication>, std::string> list_running_applications();

std::expected<void, std::string> open_memory_settings_window(const desktop::host::AppHandle& app);

struct SavePreferencesArguments {
  ReleasePreferences preferences;
};

inline constexpr dispatch::Command<dispatch::NoArguments, MemoryReleaseResult> kMonitoringReleaseMemory{
    {"monitoring_release_memory", "resident", dispatch::CommandMode::PooledTask, dispatch::Rejection::Never}};
// Whether a release can free anything on this system; the page says it cannot before it is pressed.
inline constexpr dispatch::Command<dispatch::NoArguments, bool> kMemoryReleaseSupported{
    {"memory_release_supported", "resident", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};
inline constexpr dispatch::Command<dispatch::NoArguments, std::vector<ExcludedApplication>> kMemoryReleaseApplications{
    {"memory_release_applications", "resident", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<dispatch::NoArguments, void> kMemoryReleaseOpenSettings{
    {"memory_release_open_settings", "resident", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<dispatch::NoArguments, ReleasePreferences> kMemoryReleasePreferences{
    {"memory_release_preferences", "resident", dispatch::CommandMode::Inline, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<SavePreferencesArguments, ReleasePreferences> kMemoryReleaseSavePreferences{
    {"memory_release_save_preferences", "resident", dispatch::CommandMode::PooledTask,
     dispatch::Rejection::CommandError}};

void register_memory_release_commands(dispatch::CommandRegistry& registry);

}  // namespace quillmere::app::resident

namespace quillmere::base::json {

template <>
struct Enum<quillmere::app::resident::MemoryReleaseStatus> {
  static constexpr std::string_view name = "MemoryReleaseStatus";
  static constexpr std::array<std::string_view, 5> names{"completed", "cancelled", "unsupported", "failed", "busy"};
};
template <>
struct Record<quillmere::app::resident::MemoryReleaseResult> {
  using T = quillmere::app::resident::MemoryReleaseResult;
  static constexpr std::string_view name = "MemoryReleaseResult";
  static constexpr auto fields = field_list(field("schemaVersion", &T::schema_version), field("status", &T::status),
                                            field("observedReductionBytes", &T::observed_reduction_bytes));
};
template <>
struct Record<quillmere::app::resident::SavePreferencesArguments> {
  using T = quillmere::app::resident::SavePreferencesArguments;
  static constexpr std::string_view name = "SavePreferencesArguments";
  static constexpr auto fields = field_list(field("preferences", &T::preferences));
};

}  // namespace quillmere::base::json
