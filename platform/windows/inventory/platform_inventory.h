#pragma once

// The platform entries through which the core captures the installed
// software and asks for the cheap revision of the same sources. The capture
// runs over the Windows facilities handed in (the stand-in world on Linux);
// without a registry there is nothing to capture and the answer is Unsupported.

#include <expected>
#include <string>

#include "platform/command/controlled_command.h"
#include "platform/error/platform_error.h"
#include "platform/inventory/inventory_records.h"
#include "platform/windows/inventory/inventory_revision.h"

namespace quillmere::platform::windows::inventory {

[[nodiscard]] std::expected<std::string, error::PlatformError> platform_application_inventory_revision(
    const api::WindowsApi& windows, const command::CancellationHook& cancellation);
// The same revision, reading the registry's unchanged keys from `memo` (inventory_revision.h).
[[nodiscard]] std::expected<std::string, error::PlatformError> platform_application_inventory_revision(
    const api::WindowsApi& windows, const command::CancellationHook& cancellation, InventoryRevisionMemo& memo);
[[nodiscard]] std::expected<platform::inventory::PlatformApplicationInventory, error::PlatformError>
platform_capture_application_inventory(const api::WindowsApi& windows, const command::CancellationHook& cancellation);

}  // namespace quillmere::platform::windows::inventory
