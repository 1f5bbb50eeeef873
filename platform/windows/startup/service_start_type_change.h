#pragma once

// Start-type changes of service items. Disabling a service first keeps its
// delayed-start flag and a digest of its binary path in a small record in the
// service's own registry key; enabling it later restores that flag when the
// binary path is still the same, and deletes the record once the change is
// verified. Every failure names its stage, and one that comes after the start
// type was written says the service may have changed.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/error/platform_error.h"
#include "platform/windows/api/windows_api.h"
#include "platform/windows/api/windows_status.h"
#include "platform/windows/startup/registry_run_items.h"
#include "platform/windows/startup/startup_records.h"

namespace quillmere::platform::windows::startup {

inline constexpr std::string_view kServiceRestoreValueName = "QuillmereStartupRestoreV1";

struct ServiceRestoreConfig {
  std::uint32_t schema_version = 1;
  std::string binary_digest;  // 64 lowercase hexadecimal digits
  std::uint32_t delayed = 0;
};

// The compact JSON text of the record, members in field order.
[[nodiscard]] std::string serialize_service_restore_config(const ServiceRestoreConfig& config);

// The delayed flag to restore: the saved one when the binary path is unchanged,
// the current one otherwise; an unusable record is an error.
[[nodiscard]] std::expected<std::uint32_t, error::PlatformError> parse_service_restore_backup(
    std::string_view text, std::string_view current_binary_digest, std::uint32_t current_delayed);

// BLAKE3 of the binary path's UTF-8 bytes, as 64 lowercase hexadecimal digits.
[[nodiscard]] std::string service_binary_digest(std::string_view binary_path);

// "service_change stage=<stage> hresult=<8 hex digits>", coded by the status.
[[nodiscard]] error::PlatformError service_change_error(std::string_view stage, api::WinStatus status);

[[nodiscard]] StartupChangeResult change_service_start_type(const api::WindowsApi& windows,
                                                            const PlatformStartupChangeRequest& request);

}  // namespace quillmere::platform::windows::startup
