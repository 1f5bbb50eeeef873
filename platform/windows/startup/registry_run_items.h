#pragma once

// The startup source "windows.registry.run": the run keys of the current user
// and of the machine (both registry views), each value one item, enabled or
// disabled through the Explorer approval value Windows itself honours. Also
// the approval value's format, shared with the startup folders.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/platform_error.h"
#include "platform/windows/api/registry.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/startup/startup_records.h"

namespace quillmere::platform::windows::startup {

using CancellationCheck = std::function<bool()>;

struct RegistryRunLocation {
  std::string_view hive_label;
  std::string_view view_label;
  api::RegistryRoot hive = api::RegistryRoot::CurrentUser;
  std::string_view key_path;
  api::RegistryView view_flag = api::RegistryView::Key64;
  std::optional<std::string_view> approval_value_name;
  StartupScope scope = StartupScope::currentUser;
  StartupControlCapability control_capability = StartupControlCapability::toggleable;
};

// The nine locations in reading order.
[[nodiscard]] const std::array<RegistryRunLocation, 9>& registry_run_locations();

inline constexpr std::string_view kStartupApprovedKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved";

// The configured state an approval value's bytes stand for: no value enabled,
// no bytes unknown, else by the first byte (2/6 enabled, 3/7 disabled).
[[nodiscard]] StartupConfiguredState decode_startup_approval_bytes(
    const std::optional<std::vector<std::uint8_t>>& bytes);
// Reads the value (any failure reads as no value) and decodes it.
[[nodiscard]] StartupConfiguredState decode_startup_approval_state(api::RegistryKey* approval_key,
                                                                   std::string_view value_name);
// The bytes to write for a desired state, keeping every byte but the first and
// the 2/3 or 6/7 family of the first.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, error::PlatformError> startup_approval_state_bytes(
    const std::optional<std::vector<std::uint8_t>>& existing, StartupDesiredState desired);

[[nodiscard]] PlatformStartupItem build_registry_run_item(const api::WindowsApi& windows,
                                                          const RegistryRunLocation& location,
                                                          std::string_view value_name, std::string_view value_text,
                                                          api::RegistryKey* approval_key);

[[nodiscard]] PlatformStartupSourceScan list_registry_run_items(const api::WindowsApi& windows,
                                                                const CancellationCheck& is_cancelled);

// The text of a REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ value (trailing NULs
// removed, inner NULs of a multi-string as line feeds); nothing for other types.
[[nodiscard]] std::optional<std::string> startup_registry_value_text(const api::RegistryValue& value);

}  // namespace quillmere::platform::windows::startup

namespace quillmere::platform::windows::startup {

using StartupChangeResult = std::expected<PlatformStartupChangeOutcome, error::PlatformError>;

// A platform error for a failed Windows call: the label, the code's kind and number.
[[nodiscard]] error::PlatformError startup_windows_failure(std::string_view label, api::WinStatus status,
                                                           error::MutationState state);

// Finds the item again by its provider item id, refuses it when it differs
// from the planned one, then removes it or writes its approval state, and
// reads it back. A failure once something was written reports MayHaveChanged.
[[nodiscard]] StartupChangeResult change_registry_run_item(const api::WindowsApi& windows,
                                                           const PlatformStartupChangeRequest& request);

}  // namespace quillmere::platform::windows::startup
