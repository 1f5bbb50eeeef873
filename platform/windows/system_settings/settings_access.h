#pragma once

// Reading, changing and verifying the Windows settings of the settings table.
// User-scope changes are made here in the application process; user-policy
// and machine changes go as one batch to the elevated settings helper and are
// read back here afterwards. A change is refused when the setting no longer
// holds the value its plan saw.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/elevation/settings_helper_message.h"
#include "platform/error/platform_error.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/system_settings/settings_table.h"

namespace quillmere::platform::windows::system_settings {

using elevation::PlatformSystemSettingChangeRequest;
using elevation::PlatformSystemSettingChangeResult;
using elevation::PlatformSystemSettingSnapshot;
using elevation::PlatformSystemSettingValue;

enum class SystemSettingReadDiagnostic : std::uint8_t { accessDenied, invalidData, unsupported, stateUnavailable };

struct PlatformSystemSettingReading {
  std::string setting_id;
  // Exactly as read; a composite setting gives a snapshot.
  PlatformSystemSettingValue captured_value;
  // The captured value in the form compared with the catalog's values.
  PlatformSystemSettingValue value;
  bool requires_elevation = false;
  std::optional<SystemSettingReadDiagnostic> diagnostic;
};

using SettingOutcome = std::expected<PlatformSystemSettingChangeResult, error::PlatformError>;
// Runs one batch of elevated changes; one outcome per request, or one error for the batch.
using ElevatedBatchRunner = std::function<std::expected<std::vector<SettingOutcome>, error::PlatformError>(
    std::span<const PlatformSystemSettingChangeRequest>)>;

[[nodiscard]] WindowsBuild read_windows_build_number(const api::WindowsApi& windows);

// Never fails as a whole: a setting that cannot be read carries a diagnostic.
// Stops early, with what it has, once `cancelled` answers true.
[[nodiscard]] std::vector<PlatformSystemSettingReading> read_windows_system_settings(
    const api::WindowsApi& windows, std::span<const std::string> setting_ids, const std::function<bool()>& cancelled);

[[nodiscard]] SettingOutcome apply_windows_system_setting_change(const api::WindowsApi& windows,
                                                                 const PlatformSystemSettingChangeRequest& request);

// The final outcome of an item the helper handled: the setting read again here.
[[nodiscard]] SettingOutcome verify_elevated_system_setting(const api::WindowsApi& windows,
                                                            const PlatformSystemSettingChangeRequest& request,
                                                            const SettingOutcome& helper_outcome);

// One outcome per request, in order.
[[nodiscard]] std::expected<std::vector<SettingOutcome>, error::PlatformError> apply_windows_system_settings(
    const api::WindowsApi& windows, std::span<const PlatformSystemSettingChangeRequest> requests,
    const ElevatedBatchRunner& elevated);

// The helper's gate: only rows that need the helper are applied.
[[nodiscard]] std::vector<SettingOutcome> apply_elevated_system_setting_items(
    const api::WindowsApi& windows, std::span<const PlatformSystemSettingChangeRequest> requests);

// Composite "name=value;" texts.
[[nodiscard]] std::optional<std::string> find_composite_text_field(std::string_view text, std::string_view field);
[[nodiscard]] std::expected<std::string, error::PlatformError> replace_composite_text_field(std::string_view current,
                                                                                            std::string_view desired,
                                                                                            std::string_view field);
[[nodiscard]] PlatformSystemSettingValue normalize_system_setting_reading(
    const api::WindowsApi& windows, const WindowsSystemSettingDefinition& definition,
    const PlatformSystemSettingValue& captured, WindowsBuild build);

// Tells running programs, through the shell, that a settings area changed ("TraySettings",
// "ImmersiveColorSet"), and logs whether the broadcast went out; the change stands either way.
void broadcast_system_setting_refresh(const api::WindowsApi& windows, std::string_view area);

}  // namespace quillmere::platform::windows::system_settings
