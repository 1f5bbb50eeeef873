#include "platform/windows/inventory/platform_inventory.h"

#include "platform/windows/api/windows_api.h"
#include "platform/windows/inventory/inventory_capture.h"
#include "platform/windows/inventory/inventory_revision.h"

namespace quillmere::platform::windows::inventory {
namespace {

bool platform_inventory_has_windows(const api::WindowsApi& windows) { return windows.registry != nullptr; }

error::PlatformError platform_inventory_failure(std::string text) {
  return error::make_platform_error(error::PlatformErrorCode::OperationFailed, std::move(text));
}

error::PlatformError platform_inventory_unavailable() {
  return error::make_platform_error(error::PlatformErrorCode::Unsupported,
                                    "installed-application capture needs the Windows facilities");
}

std::expected<std::string, error::PlatformError> platform_inventory_revision(
    const api::WindowsApi& windows, const command::CancellationHook& cancellation, InventoryRevisionMemo* memo) {
  if (!platform_inventory_has_windows(windows)) return std::unexpected(platform_inventory_unavailable());
  auto revision = compute_windows_inventory_revision(windows, cancellation, memo);
  if (!revision) return std::unexpected(platform_inventory_failure(std::move(revision.error())));
  return std::move(*revision);
}

}  // namespace

std::expected<std::string, error::PlatformError> platform_application_inventory_revision(
    const api::WindowsApi& windows, const command::CancellationHook& cancellation) {
  return platform_inventory_revision(windows, cancellation, nullptr);
}

std::expected<std::string, error::PlatformError> platform_application_inventory_revision(
    const api::WindowsApi& windows, const command::CancellationHook& cancellation, InventoryRevisionMemo& memo) {
  return platform_inventory_revision(windows, cancellation, &memo);
}

std::expected<platform::inventory::PlatformApplicationInventory, error::PlatformError>
platform_capture_application_inventory(const api::WindowsApi& windows, const command::CancellationHook& cancellation) {
  if (!platform_inventory_has_windows(windows)) return std::unexpected(platform_inventory_unavailable());
  auto captured = capture_windows_application_inventory(windows, cancellation);
  if (!captured) return std::unexpected(platform_inventory_failure(std::move(captured.error())));
  return std::move(*captured);
}

}  // namespace quillmere::platform::windows::inventory
