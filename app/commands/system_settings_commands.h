#pragma once

// The system settings commands: the catalog scan, the change plan, its
// execution, the confirmation of a recorded original, and the shortcuts to the
// operating system's own tools and settings pages.

#include <cstdint>
#include <memory>
#include <string>

#include "app/commands/command_error.h"
#include "app/dispatch/dispatcher.h"
#include "core/system_settings/models.h"
#include "core/system_settings/service.h"

namespace quillmere::app::commands {

enum class WindowsStartupTool : std::uint8_t { services, taskScheduler };
enum class MacOsPrivacyDestination : std::uint8_t { applicationData, filesAndFolders, fullDiskAccess };

struct PrepareSystemSettingsChangeArguments {
  core::system_settings::SystemSettingsChangeSelection selection;
};
struct ExecuteSystemSettingsChangeArguments {
  std::string plan_id;
};
struct ConfirmSystemSettingsRecoveryArguments {
  std::string setting_id;
};
struct OpenWindowsStartupToolArguments {
  WindowsStartupTool tool = WindowsStartupTool::services;
};
struct OpenPrivacySettingsArguments {
  MacOsPrivacyDestination destination = MacOsPrivacyDestination::applicationData;
};

inline constexpr dispatch::Command<dispatch::NoArguments, core::system_settings::SystemSettingsCatalog>
    kScanSystemSettings{{"scan_system_settings", "system_settings", dispatch::CommandMode::PooledTask,
                         dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<PrepareSystemSettingsChangeArguments,
                                   core::system_settings::SystemSettingsChangePlan>
    kPrepareSystemSettingsChange{{"prepare_system_settings_change", "system_settings",
                                  dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<ExecuteSystemSettingsChangeArguments,
                                   core::system_settings::SystemSettingsChangeResult>
    kExecuteSystemSettingsChange{{"execute_system_settings_change", "system_settings",
                                  dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
// The user vouches for a recorded original the program could not verify; answers the catalog anew.
inline constexpr dispatch::Command<ConfirmSystemSettingsRecoveryArguments, core::system_settings::SystemSettingsCatalog>
    kConfirmSystemSettingsRecovery{{"confirm_system_settings_recovery", "system_settings",
                                    dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<OpenWindowsStartupToolArguments, void> kOpenWindowsStartupTool{
    {"open_windows_startup_tool", "system_settings", dispatch::CommandMode::PooledTask,
     dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<OpenPrivacySettingsArguments, void> kOpenPrivacySettings{
    {"open_privacy_settings", "system_settings", dispatch::CommandMode::PooledTask, dispatch::Rejection::CommandError}};
inline constexpr dispatch::Command<dispatch::NoArguments, void> kOpenMacosLoginItemsSettings{
    {"open_macos_login_items_settings", "system_settings", dispatch::CommandMode::PooledTask,
     dispatch::Rejection::CommandError}};

// The commands act on `settings`, the program's settings area, and open the management consoles
// through `windows`, the program's Windows facilities.
void register_system_settings_commands(dispatch::CommandRegistry& registry,
                                       std::shared_ptr<core::system_settings::SystemSettingsState> settings,
                                       const platform::windows::api::WindowsApi& windows);

}  // namespace quillmere::app::commands

namespace quillmere::base::json {

template <>
struct Enum<app::commands::WindowsStartupTool> {
  static constexpr std::string_view name = "WindowsStartupTool";
  static constexpr std::array<std::string_view, 2> names{"services", "taskScheduler"};
};
template <>
struct Enum<app::commands::MacOsPrivacyDestination> {
  static constexpr std::string_view name = "MacOsPrivacyDestination";
  static constexpr std::array<std::string_view, 3> names{"applicationData", "filesAndFolders", "fullDiskAccess"};
};
template <>
struct Record<app::commands::PrepareSystemSettingsChangeArguments> {
  using T = app::commands::PrepareSystemSettingsChangeArguments;
  static constexpr std::string_view name = "PrepareSystemSettingsChangeArguments";
  static constexpr auto fields = field_list(field("selection", &T::selection));
};
template <>
struct Record<app::commands::ExecuteSystemSettingsChangeArguments> {
  using T = app::commands::ExecuteSystemSettingsChangeArguments;
  static constexpr std::string_view name = "ExecuteSystemSettingsChangeArguments";
  static constexpr auto fields = field_list(field("planId", &T::plan_id));
};
template <>
struct Record<app::commands::ConfirmSystemSettingsRecoveryArguments> {
  using T = app::commands::ConfirmSystemSettingsRecoveryArguments;
  static constexpr std::string_view name = "ConfirmSystemSettingsRecoveryArguments";
  static constexpr auto fields = field_list(field("settingId", &T::setting_id));
};
template <>
struct Record<app::commands::OpenWindowsStartupToolArguments> {
  using T = app::commands::OpenWindowsStartupToolArguments;
  static constexpr std::string_view name = "OpenWindowsStartupToolArguments";
  static constexpr auto fields = field_list(field("tool", &T::tool));
};
template <>
struct Record<app::commands::OpenPrivacySettingsArguments> {
  using T = app::commands::OpenPrivacySettingsArguments;
  static constexpr std::string_view name = "OpenPrivacySettingsArguments";
  static constexpr auto fields = field_list(field("destination", &T::destination));
};

}  // namespace quillmere::base::json
