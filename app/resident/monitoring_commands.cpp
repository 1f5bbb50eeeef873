#include "app/resident/monitoring_commands.h"

#include "app/dispatch/command_error.h"
#include "app/resident/preferences_store.h"
#include "app/resident/resident_state.h"
#include "app/resident/tray_host.h"
#include "app/resident/tray_panel.h"
#include "core/shared/log/logger.h"
#include "desktop/plugins/autostart.h"

namespace quillmere::app::resident {

namespace resident_log = core::shared::log;

namespace {

constexpr std::string_view kAutostartTarget = "quillmere_lib::resident::autostart";

void refresh(const desktop::host::AppHandle& app) {
  if (auto state = app.state<ResidentState>()) (*state)->refresh();
}

}  // namespace

void register_resident_monitoring_commands(dispatch::CommandRegistry& registry,
                                           const platform::system_resources::ProcessView& processes) {
  register_memory_release_commands(registry);
  register_tray_panel_commands(registry);
  registry.add(kMonitoringGetReading,
               [](dispatch::CommandCall& call, dispatch::NoArguments) -> dispatch::Outcome<ResidentReading> {
                 auto state = call.app().state<ResidentState>();
                 if (!state)
                   return dispatch::refused(
                       dispatch::command_error_from_failure_text(call.name(), "monitoring state unavailable"));
                 return (*state)->latest_reading();
               });
  registry.add(kResidentGetPreferences,
               [](dispatch::CommandCall& call, dispatch::NoArguments) -> dispatch::Outcome<ResidentPreferences> {
                 auto state = call.app().state<ResidentState>();
                 if (!state)
                   return dispatch::refused(
                       dispatch::command_error_from_failure_text(call.name(), "resident preferences unavailable"));
                 return (*state)->preferences();
               });
  registry.add(
      kResidentSavePreferences,
      [](dispatch::CommandCall& call, SaveResidentPreferencesArguments args) -> dispatch::Outcome<ResidentPreferences> {
        auto saved = update_resident_preferences(call.app(), std::move(args.preferences));
        if (!saved) return dispatch::refused(dispatch::command_error_from_failure_text(call.name(), saved.error()));
        return *saved;
      });
  registry.add(kResidentGetDisplayStatus,
               [](dispatch::CommandCall& call, dispatch::NoArguments) { return resident_display_status(call.app()); });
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
      [quit = core::shared::processes::application_quit_port(processes)](
          dispatch::CommandCall& call, QuitApplicationArguments args) -> dispatch::Outcome<ApplicationQuitStatus> {
        auto status = core::shared::processes::quit_application_by_identity(args.application_id, quit);
        // Whatever came of it, the readings are taken again.
        refresh(call.app());
        if (!status)
          return dispatch::refused(dispatch::command_error_from_operation_error(call.name(), status.error()));
        return *status;
      });
  registry.add(
      kResidentGetAutostart, [](dispatch::CommandCall& call, dispatch::NoArguments) -> dispatch::Outcome<bool> {
        auto autostart = call.app().state<desktop::plugins::Autostart>();
        if (!autostart) {
          log_resident_operation_failed("autostart_read", autostart.error());
          return dispatch::refused(dispatch::command_error_from_failure_text(call.name(), "autostart_read"));
        }
        return (*autostart)->is_enabled();
      });
  registry.add(kResidentSetAutostart,
               [](dispatch::CommandCall& call, SetAutostartArguments args) -> dispatch::Outcome<void> {
                 const std::string stage = args.enabled ? "autostart_enable" : "autostart_disable";
                 auto autostart = call.app().state<desktop::plugins::Autostart>();
                 auto done = autostart
                                 ? (args.enabled ? (*autostart)->enable() : (*autostart)->disable())
                                 : std::expected<void, platform::error::PlatformError>(
                                       std::unexpected(platform::error::make_platform_error(
                                           platform::error::PlatformErrorCode::OperationFailed, autostart.error())));
                 if (!done) {
                   log_resident_operation_failed(stage, done.error());
                   return dispatch::refused(dispatch::command_error_from_failure_text(call.name(), stage));
                 }
                 resident_log::info(kAutostartTarget, "resident_autostart_updated",
                                    {{"enabled", args.enabled ? "true" : "false"}});
                 return {};
               });
}

}  // namespace quillmere::app::resident
