#pragma once

// The startup sources of the two Startup folders, the user's
// ("windows.startup_folder.user") and the shared one
// ("windows.startup_folder.common"): every file there is an item, a shortcut
// resolved to what it starts, enabled or disabled by its Explorer approval value.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/api/registry.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/api/windows_system.h"
#include "platform/windows/startup/registry_run_items.h"
#include "platform/windows/startup/startup_records.h"

namespace quillmere::platform::windows::startup {

struct StartupFolderSource {
  std::string_view source_id;
  api::RegistryRoot hive = api::RegistryRoot::CurrentUser;
  api::KnownFolder known_folder = api::KnownFolder::Startup;
  StartupControlCapability control_capability = StartupControlCapability::toggleable;
  StartupScope scope = StartupScope::currentUser;
};

[[nodiscard]] const std::array<StartupFolderSource, 2>& startup_folder_sources();

inline constexpr std::string_view kStartupFolderApprovalKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\StartupFolder";

// "desktop.ini" in any ASCII case.
[[nodiscard]] bool is_ignored_startup_folder_entry_name(std::string_view windows_path);

[[nodiscard]] PlatformStartupItem build_startup_folder_item(const api::WindowsApi& windows,
                                                            const StartupFolderSource& source,
                                                            std::string_view entry_path,
                                                            api::RegistryKey* approval_key);

[[nodiscard]] PlatformStartupSourceScan list_startup_folder_items(const api::WindowsApi& windows,
                                                                  const StartupFolderSource& source,
                                                                  const CancellationCheck& is_cancelled);
// The user folder, then the common one.
[[nodiscard]] std::vector<PlatformStartupSourceScan> list_startup_folder_sources(const api::WindowsApi& windows,
                                                                                 const CancellationCheck& is_cancelled);

}  // namespace quillmere::platform::windows::startup

namespace quillmere::platform::windows::startup {

// Enables or disables a Startup folder item through its approval value, or
// removes its shortcut file (only a .lnk lying directly in its folder), after
// finding it again and checking it still equals the planned item.
[[nodiscard]] StartupChangeResult change_startup_folder_item(const api::WindowsApi& windows,
                                                             const PlatformStartupChangeRequest& request);

}  // namespace quillmere::platform::windows::startup
