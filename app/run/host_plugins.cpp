#include "app/run/host_plugins.h"

#include "app/run/setup.h"
#include "core/shared/log/logger.h"

// The host grows these plugins over time; the run registers each one it finds.
#if __has_include("desktop/plugins/single_instance.h")
#include "desktop/plugins/single_instance.h"
#define QUILLMERE_HOST_SINGLE_INSTANCE 1
#endif
#if __has_include("desktop/plugins/autostart.h")
#include "desktop/plugins/autostart.h"
#define QUILLMERE_HOST_AUTOSTART 1
#endif
#if __has_include("desktop/plugins/dialog.h")
#include "desktop/plugins/dialog.h"
#include "desktop/window_mode/native_dialogs.h"
#define QUILLMERE_HOST_DIALOG 1
#endif
#if __has_include("desktop/updater/updater.h")
#include "desktop/updater/updater.h"
#define QUILLMERE_HOST_UPDATER 1
#endif
#if __has_include("desktop/plugins/window_state.h")
#include "app/main_window/main_window_restore.h"
#include "desktop/plugins/window_state.h"
#include "desktop/window_mode/host.h"
#define QUILLMERE_HOST_WINDOW_STATE 1
#endif

namespace quillmere::app::run {

HostPlugins make_host_plugins(const std::vector<std::string>& arguments, SecondInstanceCallback on_second_instance,
                              const platform::host::Clock& clock) {
  HostPlugins plugins;
#ifdef QUILLMERE_HOST_SINGLE_INSTANCE
  plugins.single_instance =
      std::make_shared<desktop::plugins::SingleInstancePlugin>(arguments, std::move(on_second_instance), clock.steady());
#else
  (void)arguments;
  (void)on_second_instance;
  (void)clock;
#endif
#ifdef QUILLMERE_HOST_AUTOSTART
  // A start at log-on is a background start.
  plugins.autostart = std::make_shared<desktop::plugins::AutostartPlugin>(std::vector<std::string>{"--background"});
#endif
#ifdef QUILLMERE_HOST_DIALOG
  // The toolkit's dialogs once windows are open; the helper program's in browser mode.
  plugins.dialog = std::make_shared<desktop::plugins::DialogPlugin>(desktop::window_mode::make_native_dialogs());
#endif
#ifdef QUILLMERE_HOST_UPDATER
  plugins.updater = std::make_shared<desktop::updater::UpdaterPlugin>();
#endif
#ifdef QUILLMERE_HOST_WINDOW_STATE
  // Only the main window is remembered, and its opening restores it itself; a saved place must
  // lie on one of the monitors there are now.
  plugins.window_state =
      std::make_shared<desktop::plugins::WindowStatePlugin>(main_window::main_window_state_settings([] {
        std::vector<desktop::plugins::MonitorArea> areas;
        for (const auto& m : desktop::window_mode::monitors_now()) areas.push_back({m.x, m.y, m.width, m.height});
        return areas;
      }));
#endif
  return plugins;
}

void show_main_window_for_second_instance(const AppHandle& app, bool update_required,
                                          const std::vector<std::string>& arguments) {
  if (update_required || launched_with_background_argument(arguments)) return;
  if (auto shown = show_configured_main_window(app); !shown) {
    core::shared::log::warn(
        "quillmere_lib::resident::main_window", "main_window_open_failed",
        {{"source", kManualRelaunch}, {"error", core::shared::log::bounded_error_text(shown.error())}});
  }
}

}  // namespace quillmere::app::run
