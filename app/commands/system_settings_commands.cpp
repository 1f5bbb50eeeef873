#include "app/commands/system_settings_commands.h"

#include <memory>
#include <mutex>
#include <vector>

#include "app/dispatch/command_error.h"
#include "base/log/log.h"
#include "core/system_settings/service.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::app::commands {

namespace {

namespace log = base::log;
namespace ss = core::system_settings;
namespace api = platform::windows::api;
using core::shared::error::CoreError;
using core::shared::error::CoreErrorCode;

constexpr std::string_view kSettingsCommandsLogTarget = "quillmere_lib::commands::system_settings";
constexpr std::string_view kMacOsUnavailable = "macOS privacy settings are unavailable on this platform";

std::string_view tool_log_name(WindowsStartupTool tool) {
  return tool == WindowsStartupTool::services ? "services" : "task_scheduler";
}

std::string_view destination_log_name(MacOsPrivacyDestination destination) {
  switch (destination) {
    case MacOsPrivacyDestination::applicationData:
      return "application_data";
    case MacOsPrivacyDestination::filesAndFolders:
      return "files_and_folders";
    case MacOsPrivacyDestination::fullDiskAccess:
      return "full_disk_access";
  }
  return "application_data";
}

// The consoles the commands started, kept until the next start lets them go.
struct StartedConsoles {
  std::mutex mutex;
  std::vector<std::unique_ptr<api::ElevatedProcess>> kept;
};

// Why the console did not start; `console_missing` when this machine has no
// console to start (the stand-in has none unless a test installs one).
struct ConsoleLaunchFailure {
  CoreError error;
  bool console_missing = false;
};

// Starts the management console with administrator rights after the user's
// consent, and does not wait for it to close.
std::expected<void, ConsoleLaunchFailure> launch_windows_management_console(const api::WindowsApi& facilities,
                                                                            WindowsStartupTool tool,
                                                                            StartedConsoles& consoles) {
  const auto failed = [&](std::uint32_t code) -> ConsoleLaunchFailure {
    log::info(kSettingsCommandsLogTarget, "windows_startup_tool_open_finished",
              {{"tool", tool_log_name(tool)},
               {"status", code == api::win_status::kCancelled ? "cancelled" : "failed"},
               {"os_error", code},
               {"elevation_requested", "true"}});
    if (code == api::win_status::kAccessDenied) {
      return {core::shared::error::make_core_error(CoreErrorCode::PermissionDenied,
                                                   "management console elevation was denied")};
    }
    if (code == api::win_status::kCancelled) return {core::shared::error::operation_cancelled_core_error()};
    return {core::shared::error::make_core_error(CoreErrorCode::OperationFailed,
                                                 "management console launch failed: os_error=" + std::to_string(code))};
  };
  auto system_directory = facilities.system != nullptr
                              ? facilities.system->system_directory()
                              : api::WinResult<std::string>(std::unexpected(api::win_status::kNotSupported));
  if (!system_directory) {
    log::warn(kSettingsCommandsLogTarget, "windows_startup_tool_open_failed",
              {{"tool", tool_log_name(tool)}, {"stage", "system_directory"}, {"os_error", system_directory.error()}});
    return std::unexpected(failed(system_directory.error()));
  }
  const std::string console = tool == WindowsStartupTool::services ? "services.msc" : "taskschd.msc";
  const std::string file = *system_directory + "\\mmc.exe";
  const std::string parameters = "\"" + *system_directory + "\\" + console + "\"";
  const auto program = facilities.tools != nullptr ? facilities.tools->resolve_tool(file) : std::nullopt;
  if (!program || facilities.elevation == nullptr) {
    auto missing = failed(api::win_status::kFileNotFound);
    missing.console_missing = true;
    return std::unexpected(std::move(missing));
  }
  // The shell's elevated start runs inside the component-object runtime, joined for this call alone.
  if (facilities.com != nullptr) {
    if (const auto joined = facilities.com->initialize_apartment_threaded(); joined < 0) {
      log::warn(kSettingsCommandsLogTarget, "windows_startup_tool_open_failed",
                {{"tool", tool_log_name(tool)}, {"stage", "com"}, {"hresult", static_cast<std::int32_t>(joined)}});
      return std::unexpected(ConsoleLaunchFailure{core::shared::error::make_core_error(
          CoreErrorCode::OperationFailed, "initialize management console launcher failed")});
    }
  }
  auto started = facilities.elevation->launch_elevated({*program, {parameters}});
  if (facilities.com != nullptr) facilities.com->uninitialize();
  if (!started) return std::unexpected(failed(started.error()));
  // The console belongs to the user now and is not waited for. The consoles
  // started earlier are let go here, which reaps those that have closed.
  {
    const std::scoped_lock lock(consoles.mutex);
    consoles.kept.clear();
    consoles.kept.push_back(std::move(*started));
  }
  log::info(kSettingsCommandsLogTarget, "windows_startup_tool_open_finished",
            {{"tool", tool_log_name(tool)}, {"status", "launched"}, {"elevation_requested", "true"}});
  return {};
}

// A console this machine does not have is named in the refusal's reason, so the page can say so
// in the user's language; asking again would not change it.
dispatch::CommandError console_refusal(std::string_view operation, ConsoleLaunchFailure failure) {
  auto answer = dispatch::command_error_from_operation_error(operation, std::move(failure.error));
  if (failure.console_missing) {
    answer.details.insert_or_assign("reason", "windowsToolUnavailable");
    answer.retryable = false;
  }
  return answer;
}

}  // namespace

void register_system_settings_commands(dispatch::CommandRegistry& registry,
                                       std::shared_ptr<ss::SystemSettingsState> settings,
                                       const api::WindowsApi& windows) {
  registry.add(kScanSystemSettings, [settings](dispatch::CommandCall&, dispatch::NoArguments) {
    return ss::scan_system_settings_catalog(*settings);
  });
  registry.add(kPrepareSystemSettingsChange,
               [settings](dispatch::CommandCall&, PrepareSystemSettingsChangeArguments args) {
                 return ss::prepare_system_settings_change_plan(*settings, args.selection);
               });
  registry.add(kExecuteSystemSettingsChange,
               [settings](dispatch::CommandCall&, ExecuteSystemSettingsChangeArguments args) {
                 return ss::execute_system_settings_change_plan(*settings, args.plan_id);
               });
  registry.add(kConfirmSystemSettingsRecovery,
               [settings](dispatch::CommandCall&, ConfirmSystemSettingsRecoveryArguments args) {
                 return ss::confirm_system_settings_recovery_original(*settings, args.setting_id);
               });
  registry.add(kOpenWindowsStartupTool,
               [windows, consoles = std::make_shared<StartedConsoles>()](
                   dispatch::CommandCall& call, OpenWindowsStartupToolArguments args) -> dispatch::Outcome<void> {
                 log::info(kSettingsCommandsLogTarget, "windows_startup_tool_open_requested",
                           {{"tool", tool_log_name(args.tool)}});
                 auto launched = launch_windows_management_console(windows, args.tool, *consoles);
                 if (!launched) return dispatch::refused(console_refusal(call.name(), std::move(launched.error())));
                 return {};
               });
  registry.add(kOpenPrivacySettings,
               [](dispatch::CommandCall& call, OpenPrivacySettingsArguments args) -> dispatch::Outcome<void> {
                 log::info(kSettingsCommandsLogTarget, "macos_privacy_settings_open_requested",
                           {{"destination", destination_log_name(args.destination)},
                            {"settings_generation", "modern"},
                            {"os_major", "None"}});
                 (void)call;
                 return dispatch::refused(command_error_from_failure("open_macos_privacy_settings", kMacOsUnavailable));
               });
  registry.add(
      kOpenMacosLoginItemsSettings, [](dispatch::CommandCall& call, dispatch::NoArguments) -> dispatch::Outcome<void> {
        log::info(kSettingsCommandsLogTarget, "macos_login_items_settings_open_requested",
                  {{"os_major", "None"}, {"uri", "x-apple.systempreferences:com.apple.LoginItems-Settings.extension"}});
        return dispatch::refused(command_error_from_failure(call.name(), kMacOsUnavailable));
      });
}

}  // namespace quillmere::app::commands
