#pragma once

// The monitoring commands of the resident monitor: the latest reading and the resource catalogue,
// where the display shows, a refresh, quitting an application named by the identity its memory
// entry shows, the start at log-on, and (registered with them) the memory release commands of
// memory_release.h.

#include <cstdint>
#include <optional>
#include <string>

#include "app/dispatch/dispatcher.h"
#include "app/resident/memory_release.h"
#include "app/resident/resident_preferences.h"
#include "core/shared/processes/application_quit.h"
#include "core/system_resources/display/display_service.h"
#include "core/system_resources/readings.h"
#include "platform/system_resources/process_control.h"

namespace quillmere::app::resident {

struct QuitApplicationArguments {
  std::string application_id;
};
struct SetAutostartArguments {
  bool enabled = false;
};
struct SaveResidentPreferencesArguments {
  ResidentPreferences preferences;
};

using core::shared::processes::ApplicationQuitStatus;
using ResidentReading = core::system_resources::ResidentReading;

inline constexpr dispatch::Command<dispatch::NoArguments, ResidentReading> kMonitoringGetReading{
    {"monitoring_get_reading", "resident", dispatch::CommandMode::Inline, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<dispatch::NoArguments, void> kMonitoringRefresh{
    {"monitoring_refresh", "resident", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};
inline constexpr dispatch::Command<dispatch::NoArguments, ResidentReading> kResidentGetCatalogue{
    {"resident_get_catalogue", "resident", dispatch::CommandMode::Inline, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<QuitApplicationArguments, ApplicationQuitStatus> kMonitoringQuitApplication{
    {"monitoring_quit_application", "resident", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<dispatch::NoArguments, bool> kResidentGetAutostart{
    {"resident_get_autostart", "resident", dispatch::CommandMode::Task, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<SetAutostartArguments, void> kResidentSetAutostart{
    {"resident_set_autostart", "resident", dispatch::CommandMode::Task, dispatch::Rejection::CommandError}};

// Where the display shows right now, as the taskbar window last reported it; "tray" until it has.
inline constexpr dispatch::Command<dispatch::NoArguments, core::system_resources::display::ResidentDisplayStatus>
    kResidentGetDisplayStatus{
        {"resident_get_display_status", "resident", dispatch::CommandMode::Inline, dispatch::Rejection::Never}};

inline constexpr dispatch::Command<dispatch::NoArguments, ResidentPreferences> kResidentGetPreferences{
    {"resident_get_preferences", "resident", dispatch::CommandMode::Inline, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<SaveResidentPreferencesArguments, ResidentPreferences> kResidentSavePreferences{
    {"resident_save_preferences", "resident", dispatch::CommandMode::Task, dispatch::Rejection::CommandError}};

// `processes` is the program's view of what runs: Quit finds and closes only what it sees.
void register_resident_monitoring_commands(dispatch::CommandRegistry& registry,
                                           const platform::system_resources::ProcessView& processes);

}  // namespace quillmere::app::resident

namespace quillmere::base::json {

template <>
struct Enum<quillmere::core::shared::processes::ApplicationQuitStatus> {
  static constexpr std::string_view name = "ApplicationQuitStatus";
  static constexpr std::array<std::string_view, 3> names{"requested", "unavailable", "unsupported"};
};
template <>
struct Record<quillmere::app::resident::QuitApplicationArguments> {
  using T = quillmere::app::resident::QuitApplicationArguments;
  static constexpr std::string_view name = "QuitApplicationArguments";
  static constexpr auto fields = field_list(field("applicationId", &T::application_id));
};
template <>
struct Record<quillmere::app::resident::SetAutostartArguments> {
  using T = quillmere::app::resident::SetAutostartArguments;
  static constexpr std::string_view name = "SetAutostartArguments";
  static constexpr auto fields = field_list(field("enabled", &T::enabled));
};

template <>
struct Record<quillmere::app::resident::SaveResidentPreferencesArguments> {
  using T = quillmere::app::resident::SaveResidentPreferencesArguments;
  static constexpr std::string_view name = "SaveResidentPreferencesArguments";
  static constexpr auto fields = field_list(field("preferences", &T::preferences));
};

}  // namespace quillmere::base::json
