#pragma once

// The services the application run and its start-up call into, one slot each.
// The subsystems that own them fill their slots in `installed_shell_services`;
// an empty slot takes the fallback written beside it.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/webview_runtime/webview_runtime.h"
#include "core/filesystem/permanent_delete/deleter.h"
#include "desktop/host/app.h"
#include "platform/error/platform_error.h"
#include "platform/host/clock.h"

namespace quillmere::app::run {

// The installed web-view runtime and whether it is too old to run the pages.
using WebviewRuntimeCheck = webview_runtime::WebviewRuntimeCheck;

// Where a main-window open comes from, as its log lines name it.
inline constexpr std::string_view kManualLaunch = "manual_launch";
inline constexpr std::string_view kLoginLaunch = "login_launch";
inline constexpr std::string_view kManualRelaunch = "manual_relaunch";
// The first page of the main window.
inline constexpr std::string_view kMainDestination = "main";

using AppHandle = desktop::host::AppHandle;

struct ShellServices {
  // The version query of the runtime; without it the query fails and the start goes on.
  std::function<WebviewRuntimeCheck()> check_webview_runtime;
  // The prompt shown instead of the application when the runtime is too old.
  std::function<void(const AppHandle&, const WebviewRuntimeCheck&)> show_webview_runtime_update_dialog;

  // Managed state the run registers, in its order; each slot calls `manage` once.
  std::function<void(desktop::host::AppBuilder&)> manage_main_window_state;
  std::function<void(desktop::host::AppBuilder&)> manage_uninstall_catalog_cache;
  std::function<void(desktop::host::AppBuilder&)> manage_ai_runtime;

  // Resident monitor. Without it nothing is resident: every start opens the
  // main window and closing it ends the application.
  std::function<std::expected<void, platform::error::PlatformError>(const AppHandle&)> start_resident;
  std::function<bool(const AppHandle&)> is_resident_enabled;
  std::function<void(const AppHandle&)> stop_resident;
  std::function<void(const AppHandle&)> prewarm_resident_panel;
  // Opens (or shows) the main window on a destination; the source names why.
  std::function<std::expected<void, std::string>(const AppHandle&, std::string_view destination,
                                                 std::string_view source)>
      open_main_window;
  std::function<void(const AppHandle&, desktop::host::Window&, const desktop::host::WindowEvent&)>
      hide_main_window_on_close_request;
  // A later start of the program handed over its arguments and working folder.
  std::function<void(const AppHandle&, bool update_required, std::vector<std::string> arguments,
                     std::string working_folder)>
      handle_second_instance;

  // Updates and feedback.
  std::function<void(const AppHandle&)> start_app_update_scheduler;
  std::function<void(const AppHandle&)> stop_app_update_scheduler;
  // Creates this session's feedback draft store under the local data folder,
  // manages it and starts the removal of stale drafts (through the deleter) without waiting for it.
  std::function<std::expected<void, platform::error::PlatformError>(
      const AppHandle&, const std::filesystem::path& local_data_folder,
      const core::filesystem::permanent_delete::Deleter& deleter)>
      start_feedback_drafts;
};

// The services this build provides, fallbacks included.
// `clock` is the program's, handed to the services that time something.
[[nodiscard]] ShellServices installed_shell_services(const platform::host::Clock& clock);

// Fallbacks, also used when a test leaves a slot empty.
[[nodiscard]] WebviewRuntimeCheck no_webview_runtime();
// Creates the main window from its configuration, or shows the one there is.
[[nodiscard]] std::expected<void, std::string> show_configured_main_window(const AppHandle& app);

}  // namespace quillmere::app::run
