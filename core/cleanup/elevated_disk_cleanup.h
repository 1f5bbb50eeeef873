#pragma once

// Previous installations through the elevated disk-cleanup helper: the
// application's two requests, and the action the helper process runs.

#include <expected>

#include "core/cleanup/windows_disk_cleanup.h"
#include "platform/elevation/disk_cleanup_helper.h"

namespace quillmere::core::cleanup::windows_system {

[[nodiscard]] std::expected<WindowsDiskCleanupEstimate, platform::error::PlatformError>
estimate_windows_disk_cleanup_privileged(const platform::elevation::DiskCleanupHelperRunServices& services = {});
[[nodiscard]] std::expected<WindowsDiskCleanupExecutionResult, platform::error::PlatformError>
execute_windows_disk_cleanup_privileged(const DiskCleanupCancellation& cancellation,
                                        const platform::elevation::DiskCleanupHelperRunServices& services = {});

// In the helper process: never fails; a failure is an error payload.
[[nodiscard]] platform::elevation::DiskCleanupHelperResponse run_disk_cleanup_helper_action(
    const api::WindowsApi& windows, const platform::elevation::DiskCleanupHelperArguments& arguments);

}  // namespace quillmere::core::cleanup::windows_system
