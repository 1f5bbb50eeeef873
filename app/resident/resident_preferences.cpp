#include "app/resident/resident_preferences.h"

#include <chrono>
#include <limits>

#include "app/resident/main_window.h"
#include "app/resident/preferences_store.h"
#include "app/resident/resident_state.h"
#include "app/resident/tray_host.h"
#include "app/resident/tray_panel.h"
#include "base/json/codec.h"
#include "core/shared/log/logger.h"
#include "platform/host/monotonic_clock.h"

namespace quillmere::app::resident {

namespace log = core::shared::log;
namespace sr = core::system_resources;
using desktop::host::AppHandle;

namespace {

constexpr std::string_view kResidentStoreName = "resident.json";
constexpr std::string_view kResidentPreferencesTarget = "quillmere_lib::resident::preferences";

std::string saved_flag(bool value) { return value ? "true" : "false"; }

std::unexpected<std::string> refuse_preferences(std::string_view stage) {
  log_resident_invalid_state(stage);
  return std::unexpected(std::string(stage));
}
template <class Error>
std::unexpected<std::string> preferences_failed(std::string_view stage, const Error& error) {
  log_resident_operation_failed(stage, error);
  return std::unexpected(std::string(stage));
}

std::string shown_metrics(const ResidentPreferences& preferences) {
  static constexpr std::array<std::string_view, 4> kNames{"Cpu", "Memory", "Network", "Disk"};
  std::string text = "[";
  for (const auto& metric : preferences.metrics) {
    if (!metric.enabled) continue;
    if (text.size() > 1) text += ", ";
    text += kNames.at(static_cast<std::size_t>(metric.id));
  }
  return text + "]";
}

void log_saved(const ResidentPreferences& saved, const platform::host::Clock& clock,
               platform::host::MonotonicTime started) {
  static constexpr std::array<std::string_view, 3> kPositions{"Auto", "Left", "Right"};
  const bool any_metric = std::ranges::any_of(saved.metrics, &sr::DisplayMetric::enabled);
  const auto elapsed = std::chrono::milliseconds(clock.elapsed_ms(started));
  log::info(kResidentPreferencesTarget, "resident_preferences_saved",
            {{"enabled", saved_flag(saved.enabled)},
             {"revision", std::to_string(saved.revision)},
             {"show_icon", saved_flag(saved.show_icon || !any_metric)},
             {"metrics", shown_metrics(saved)},
             {"mode", saved.windows_display_mode == sr::WindowsDisplayMode::tray ? "Tray" : "Taskbar"},
             {"position", std::string(kPositions.at(static_cast<std::size_t>(saved.taskbar_position)))},
             {"background", saved_flag(saved.taskbar_background)},
             {"compact", saved_flag(saved.taskbar_compact)},
             {"menu_bar_compact", saved_flag(saved.menu_bar_compact)},
             {"usage_colors", saved_flag(saved.usage_colors)},
             {"warning_percent", std::to_string(saved.usage_warning_percent)},
             {"critical_percent", std::to_string(saved.usage_critical_percent)},
             {"network_manual", saved_flag(saved.network_interface.has_value())},
             {"disk_manual", saved_flag(saved.disk_volume.has_value())},
             {"elapsed_ms", std::to_string(elapsed.count())}});
}

}  // namespace

ResidentPreferences load_resident_preferences(const AppHandle& app) {
  auto store = open_preferences_store(app, kResidentStoreName);
  if (!store) {
    log_resident_operation_failed("preferences_load", store.error());
    return sr::default_resident_preferences();
  }
  auto value = (*store)->get(std::string(kPreferencesMember));
  if (!value) return sr::default_resident_preferences();
  auto migrated = sr::migrate_resident_preferences_document(std::move(*value));
  if (!migrated) {
    core::shared::log::warn("quillmere_lib::resident::preferences", "resident_preferences_invalid", {});
    return sr::default_resident_preferences();
  }
  return *migrated;
}

std::expected<void, std::string> save_resident_preferences_file(const AppHandle& app,
                                                                const ResidentPreferences& preferences) {
  if (preferences.schema_version != sr::kResidentPreferencesSchema) return refuse_preferences("preferences_version");
  auto store = open_preferences_store(app, kResidentStoreName);
  if (!store) return preferences_failed("preferences_open", store.error());
  // A stored document this program cannot read (a newer layout, a broken one) stays as it is.
  if (auto stored = (*store)->get(std::string(kPreferencesMember))) {
    if (auto migrated = sr::migrate_resident_preferences_document(std::move(*stored)); !migrated)
      return refuse_preferences(migrated.error());
  }
  auto encoded = base::json::to_value(preferences);
  if (!encoded) return preferences_failed("preferences_encode", encoded.error().message);
  if (auto saved = replace_stored_preferences(**store, *encoded); !saved)
    return preferences_failed("preferences_save", saved.error());
  return {};
}

std::expected<ResidentPreferences, std::string> update_resident_preferences(const AppHandle& app,
                                                                            ResidentPreferences request) {
  const platform::host::Clock& clock = app.runtime().clock();
  const auto started = clock.now();
  auto checked = sr::check_resident_preferences_fields(std::move(request));
  if (!checked) return refuse_preferences(checked.error());
  auto state = app.state<ResidentState>();
  if (!state) return refuse_preferences("preferences_lock");
  std::lock_guard update((*state)->update_lock);
  const auto current = (*state)->preferences();
  if (checked->revision != current.revision) return refuse_preferences("preferences_conflict");
  if (current.revision == std::numeric_limits<std::uint64_t>::max()) return refuse_preferences("preferences_revision");
  checked->revision = current.revision + 1;
  // Once the monitor is gone the main window is the only way back into the program.
  if (!checked->enabled) {
    if (auto shown = open_main_window(app, Destination::main, "disable_resident"); !shown)
      return preferences_failed("preferences_foreground", shown.error());
  }
  // The displays take the new record first: a record they refuse is never saved, and a save that
  // fails puts the old record back on them.
  const auto reading = (*state)->latest_reading();
  const auto restore_display = [&] {
    auto restored = update_tray_display(app, current, reading);
    if (!restored) log_resident_operation_failed("preferences_display_rollback", restored.error());
    return restored.has_value();
  };
  if (auto shown = update_tray_display(app, *checked, reading); !shown) {
    if (!restore_display()) spawn_open_main_window(app, Destination::main, "display_rollback");
    return preferences_failed("preferences_display", shown.error());
  }
  if (auto saved = save_resident_preferences_file(app, *checked); !saved) {
    restore_display();
    return std::unexpected(saved.error());
  }
  (*state)->replace_preferences(*checked);
  if (checked->enabled) {
    prewarm_resident_panel(app);
  } else {
    hide_resident_panel(app);
  }
  (*state)->refresh();
  log_saved(*checked, clock, started);
  return *checked;
}

}  // namespace quillmere::app::resident
