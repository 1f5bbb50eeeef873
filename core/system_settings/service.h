#pragma once

// The settings feature's three operations: the catalog scan, the change plan
// made from the user's selection, and the execution of that plan with its
// recovery record, rescan and history record.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/operations/operation_runner.h"
#include "core/shared/error/core_error.h"
#include "core/system_settings/models.h"
#include "platform/elevation/session_client.h"
#include "platform/windows/system_settings/settings_access.h"

namespace quillmere::core::system_settings {

using platform::windows::system_settings::PlatformSystemSettingReading;
using platform::windows::system_settings::SettingOutcome;

// Where the settings live. The defaults are the Windows settings layer over the facilities the
// program hands in and its elevated helper (started with the program's launch); tests put their
// own in.
struct SettingsPlatform {
  std::function<std::vector<PlatformSystemSettingReading>(std::span<const std::string>, const std::function<bool()>&)>
      read;
  std::function<std::expected<std::vector<SettingOutcome>, platform::error::PlatformError>(
      std::span<const PlatformSystemSettingChangeRequest>)>
      apply;
};
[[nodiscard]] SettingsPlatform default_settings_platform(const platform::windows::api::WindowsApi& windows,
                                                         const platform::elevation::HelperLaunch& launch);

// The program's settings area: its platform, the last catalog scanned and the one prepared plan,
// over the program's `area` services (its operations, history and clock; the recovery record of
// the originals lives in its data folder), which must outlive the state. A platform that cannot
// read refuses every operation.
class SystemSettingsState;
[[nodiscard]] std::shared_ptr<SystemSettingsState> make_system_settings_state(SettingsPlatform platform,
                                                                              const operations::AreaServices& area);
// Replaces the platform and keeps the catalog and plan (tests).
void set_settings_platform(SystemSettingsState& state, SettingsPlatform platform);

// "<label>-" and the first 24 hexadecimal digits of the BLAKE3 digest of the
// label and each part, each part after a 0x00 byte.
[[nodiscard]] std::string derive_system_settings_identifier(std::string_view label, std::span<const std::string> parts);

[[nodiscard]] std::expected<SystemSettingsCatalog, shared::error::CoreError> scan_system_settings_catalog(
    SystemSettingsState& state);
// The user confirms the recorded original of a setting that the program could not vouch for (the
// record's key was lost, or the item was written by something else): it is offered for restoring
// from now on. Answers the catalog scanned again.
[[nodiscard]] std::expected<SystemSettingsCatalog, shared::error::CoreError> confirm_system_settings_recovery_original(
    SystemSettingsState& state, std::string_view setting_id);
[[nodiscard]] std::expected<SystemSettingsChangePlan, shared::error::CoreError> prepare_system_settings_change_plan(
    SystemSettingsState& state, const SystemSettingsChangeSelection& selection);
[[nodiscard]] std::expected<SystemSettingsChangeResult, shared::error::CoreError> execute_system_settings_change_plan(
    SystemSettingsState& state, std::string_view plan_id);

// Settles the settings of a change the program stopped in (the checks its note kept for the
// batch), each read once: one that holds the value asked for was changed, one that still holds the
// value the plan was made from was not reached, any other (or one that cannot be read) was cut short.
// For the recovery at start (`operations::NoteRecovery::judges`).
[[nodiscard]] history::OperationRecord judge_stopped_settings_change(history::OperationRecord record,
                                                                    std::span<const std::string> checks,
                                                                    const SettingsPlatform& platform);

}  // namespace quillmere::core::system_settings
