#pragma once

// The startup source "windows.advanced_autoruns": the less common registry
// places where Windows starts or loads code (Winlogon values, AppInit and
// legacy Load/Run values, boot programs, LSA and security packages, known DLLs,
// shell hooks and service objects, multimedia drivers, image debuggers,
// notification packages, print monitors, boot and system drivers, browser
// helper objects and approved shell extensions). Every item is view-only but
// browser helper objects, which can be removed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/api/registry.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/startup/registry_run_items.h"
#include "platform/windows/startup/startup_records.h"

namespace quillmere::platform::windows::startup {

struct AutorunCommandResolution {
  std::string expanded_text;
  std::vector<std::string> arguments;
  std::optional<std::string> target_path;
  std::optional<std::string> executable_name;
  std::string identity_key;
  bool target_missing = false;
};

// Every variable of the environment block, in block order, replaces its
// "%NAME%" references (ASCII case ignored); text one variable inserts is
// searched by the variables after it only.
[[nodiscard]] std::string expand_autorun_environment_text(const api::WindowsApi& windows, std::string_view text);
// Quotes stripped; "\SystemRoot\..." and "System32\..." placed below the SystemRoot directory.
[[nodiscard]] std::string resolve_system_root_path(const api::WindowsApi& windows, std::string_view text);
// The in-process server DLL registered for a class id, in the given registry view.
[[nodiscard]] std::optional<std::string> resolve_clsid_inproc_server_path(const api::WindowsApi& windows,
                                                                          std::string_view clsid,
                                                                          api::RegistryView view);
// What one autorun text starts or loads. Never fails: what cannot be resolved has no target.
[[nodiscard]] AutorunCommandResolution resolve_autorun_command(const api::WindowsApi& windows, std::string_view text,
                                                               api::RegistryView view);

[[nodiscard]] PlatformStartupSourceScan list_advanced_autorun_items(const api::WindowsApi& windows,
                                                                    const CancellationCheck& is_cancelled);

// Removes a browser helper object's registration subkey after finding the item
// again and checking it still equals the planned one; nothing else is removable.
[[nodiscard]] StartupChangeResult remove_advanced_autorun_item(const api::WindowsApi& windows,
                                                               const PlatformStartupChangeRequest& request);

}  // namespace quillmere::platform::windows::startup
