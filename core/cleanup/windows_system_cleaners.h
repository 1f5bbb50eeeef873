#pragma once

// The seven special cleaners of the space Windows itself manages. Each maps
// the disk cleanup's estimates and execution results onto the records every
// cleaner reports in; previous installations are measured and removed only
// through the elevated helper.

#include <expected>
#include <functional>
#include <string_view>

#include "core/cleanup/special_cleaners.h"
#include "core/cleanup/windows_disk_cleanup.h"
#include "core/shared/error/core_error.h"
#include "platform/elevation/session_client.h"
#include "platform/error/platform_error.h"

namespace quillmere::core::cleanup::windows_system {

inline constexpr std::string_view kWindowsSystemCleanupLogTarget =
    "quillmere_core::cleanup::cleaners::windows_system_cleanup";

struct ElevatedDiskCleanup {
  std::function<std::expected<WindowsDiskCleanupEstimate, platform::error::PlatformError>()> estimate;
  std::function<std::expected<WindowsDiskCleanupExecutionResult, platform::error::PlatformError>(
      const DiskCleanupCancellation&)>
      execute;
};

// The elevated helper, started with the program's launch.
[[nodiscard]] ElevatedDiskCleanup helper_elevated_disk_cleanup(const platform::elevation::HelperLaunch& launch);

[[nodiscard]] bool is_windows_system_cleaner_id(std::string_view id) noexcept;
// Whether the scan recommends the cleaner of this id (false for other ids).
[[nodiscard]] bool is_recommended_windows_system_cleaner_id(std::string_view id) noexcept;
[[nodiscard]] CleanupRuleScanResult windows_system_scan_record(const WindowsDiskCleanupEstimate& estimate);
[[nodiscard]] CleanupActionResult windows_system_action_result(WindowsDiskCleanupKind kind,
                                                               const WindowsDiskCleanupExecutionResult& result);

// The estimate of a dry run is measured afresh into `cache`; a run empties it.
[[nodiscard]] CleanupActionResult execute_windows_system_cleaner(const api::WindowsApi& windows, std::string_view id,
                                                                 bool dry_run,
                                                                 const DiskCleanupCancellation& cancellation,
                                                                 const ElevatedDiskCleanup& elevated,
                                                                 const filesystem::permanent_delete::Deleter& deleter,
                                                                 DiskCleanupCache* cache = nullptr);

[[nodiscard]] std::expected<CleanupRuleScanResult, platform::error::PlatformError>
scan_windows_previous_installations_elevated(const ElevatedDiskCleanup& elevated);
// The command body: a declined prompt is a cancellation.
[[nodiscard]] std::expected<CleanupRuleScanResult, shared::error::CoreError>
scan_windows_previous_installations_with_privileges(const ElevatedDiskCleanup& elevated);

// The seven cleaners, sharing the program's estimates in `cache`. Unless the program presents
// the Windows areas (`presented`), they answer "not applicable" without touching anything.
void register_windows_system_cleaners(SpecialCleanerRegistry& registry, const api::WindowsApi& windows,
                                      ElevatedDiskCleanup elevated, std::shared_ptr<DiskCleanupCache> cache,
                                      bool presented);

}  // namespace quillmere::core::cleanup::windows_system
