#pragma once

// The "hide shortcut arrows" setting: Explorer's shell icon 29 pointed at an almost invisible
// icon file of ours in the Windows folder. Only the program's own two value texts are ever
// treated as ours; an overlay somebody else configured (per user or per machine) is refused,
// never overwritten.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/elevation/settings_helper_message.h"
#include "platform/error/platform_error.h"
#include "platform/windows/api/windows_api.h"

namespace quillmere::platform::windows::shortcut_overlay {

using elevation::PlatformSystemSettingValue;

inline constexpr std::string_view kShortcutOverlayKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Icons";
inline constexpr std::string_view kShortcutOverlayValueName = "29";
inline constexpr std::string_view kOverlayAssetV1 = "Quillmere-shortcut-overlay-v1.ico";
inline constexpr std::string_view kOverlayAssetV2 = "Quillmere-shortcut-overlay-v2.ico";

[[nodiscard]] std::expected<std::string, error::PlatformError> resolve_windows_directory_asset(
    const api::WindowsApi& windows, std::string_view name);
[[nodiscard]] std::expected<std::string, error::PlatformError> shortcut_overlay_registry_value(
    const api::WindowsApi& windows);
// The embedded bytes of the version whose own value text equals `text`, or none.
[[nodiscard]] std::expected<std::optional<std::span<const std::uint8_t>>, error::PlatformError>
is_own_shortcut_overlay_value(const api::WindowsApi& windows, std::string_view text);
[[nodiscard]] std::expected<bool, error::PlatformError> verify_shortcut_overlay_asset(
    const api::WindowsApi& windows, std::string_view name, std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<PlatformSystemSettingValue, error::PlatformError> read_shortcut_overlay_state(
    const api::WindowsApi& windows);
[[nodiscard]] std::expected<void, error::PlatformError> write_shortcut_overlay_state(
    const api::WindowsApi& windows, const PlatformSystemSettingValue& value);

}  // namespace quillmere::platform::windows::shortcut_overlay
